/* Independent Modbus slave for the transport tests, built on libmodbus.
 *   port_modbus_slave tcp <port> <unit>
 *   port_modbus_slave rtu <device> <unit>       (9600 8N1)
 * Holding register i holds 1000 + i, input register i holds 2000 + i,
 * coil i is i % 2, discrete input i is (i % 3 == 0); 300 of each.
 * Prints "READY" once it listens. */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s tcp <port> <unit> | rtu <device> <unit>\n", argv[0]);
        return 2;
    }
    int unit = atoi(argv[3]);
    modbus_mapping_t* map = modbus_mapping_new(300, 300, 300, 300);
    for (int i = 0; i < 300; ++i) {
        map->tab_registers[i] = (uint16_t)(1000 + i);
        map->tab_input_registers[i] = (uint16_t)(2000 + i);
        map->tab_bits[i] = (uint8_t)(i % 2);
        map->tab_input_bits[i] = (uint8_t)(i % 3 == 0);
    }
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH > MODBUS_TCP_MAX_ADU_LENGTH ? MODBUS_RTU_MAX_ADU_LENGTH
                                                                        : MODBUS_TCP_MAX_ADU_LENGTH];
    setvbuf(stdout, NULL, _IONBF, 0);
    if (strcmp(argv[1], "tcp") == 0) {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", atoi(argv[2]));
        int server = modbus_tcp_listen(ctx, 1);
        if (server < 0) {
            fprintf(stderr, "listen: %s\n", modbus_strerror(errno));
            return 1;
        }
        printf("READY\n");
        for (;;) {
            int s = modbus_tcp_accept(ctx, &server);
            if (s < 0)
                continue;
            for (;;) {
                int rc = modbus_receive(ctx, query);
                if (rc > 0)
                    modbus_reply(ctx, query, rc, map);
                else if (rc == -1)
                    break;
            }
            close(s);
        }
    }
    modbus_t* ctx = modbus_new_rtu(argv[2], 9600, 'N', 8, 1);
    modbus_set_slave(ctx, unit);
    if (modbus_connect(ctx) != 0) {
        fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
        return 1;
    }
    printf("READY\n");
    for (;;) {
        int rc = modbus_receive(ctx, query);
        if (rc > 0)
            modbus_reply(ctx, query, rc, map);
    }
}
