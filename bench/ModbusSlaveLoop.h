#pragma once
// The plain libmodbus slave the Modbus benchmarks measure against: one client
// at a time, until stop is set. onRequest() runs before each reply, so a bench
// can change the map or count requests. Closes listenFd when done.

#include <modbus.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

template <class OnRequest>
void ServeModbusClients(modbus_t* ctx, int listenFd, modbus_mapping_t* map, const std::atomic<bool>& stop,
                        OnRequest onRequest)
{
    // A short indication timeout so a stop is seen while a client is idle.
    modbus_set_indication_timeout(ctx, 0, 200000);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop) {
        pollfd p{listenFd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        if (modbus_tcp_accept(ctx, &listenFd) < 0)
            continue;
        while (!stop) {
            int rc = modbus_receive(ctx, query);
            if (rc == 0)
                continue;
            if (rc < 0) {
                if (errno == ETIMEDOUT)
                    continue;
                break;
            }
            onRequest();
            modbus_reply(ctx, query, rc, map);
        }
        modbus_close(ctx);
    }
    close(listenFd);
}
