#pragma once

// libcurl's global state, initialised once per process on first use and
// cleaned up at exit.
class CurlHandle {
public:
    static CurlHandle& instance();
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;

private:
    CurlHandle();
    ~CurlHandle();
};
