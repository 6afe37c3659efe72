#pragma once

#include "Port.h"

#include <string>

// Modbus TCP (or RTU over TCP) as a client (mode 1) or as a one-client server
// (modes 2 to 4).
//   "mbpoll":          a_b_c_d_port[_r]   client of a.b.c.d:port
//   "mbsrv"/"mbsrvs":  port[_r]           server (mbsrvs: simulated)
//   "pdx":             port               server
// The framing word "r" selects RTU over TCP.
class EthernetTCPPort : public Port {
public:
    EthernetTCPPort();
    ~EthernetTCPPort() override;

    bool Init(const std::string& params, const std::string& driverType) override;
    bool Connect() override;
    int ReceiveData(unsigned char* buf, int size, int* err) override;
    int SendData(unsigned char* buf, int len) override;
    void Disconnect() override;
    bool IsConnected() override;
    void SleepBeforeSelectAndReceive() override;  // nothing
    bool CheckTSN(uint16_t tsn, unsigned char* buf, int len) override;

    std::string m_strServerIP;
    int m_nTCPPort;
    bool m_bRTUOverTCP;
    int m_nListenFd;
    // Bound on a client connect, so a dead device cannot hold the poll loop.
    int m_nConnectTimeoutMs;
    // Quiet time that ends an RTU-over-TCP frame (tests lengthen it).
    long m_lSilentIntervalUs;

    int ReadRaw(unsigned char* buf, int size, int* err) override;
    bool IsRTUFraming() const override { return m_bRTUOverTCP; }
    long SilentIntervalUs() const override { return m_lSilentIntervalUs; }

protected:
    void FlushInput() override;
    bool ConnectAsClient();
    bool ConnectAsServer();
};
