/*
 * Holds libcurl's process-wide setup: the first instance() call runs curl_global_init, and static
 * destruction at exit runs curl_global_cleanup.
 */
#include "CurlHandle.h"

#include <curl/curl.h>

#include <stdexcept>

CurlHandle& CurlHandle::instance()
{
    static CurlHandle handle;
    return handle;
}

CurlHandle::CurlHandle()
{
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
        throw std::runtime_error("Error initializing libCURL");
}

CurlHandle::~CurlHandle()
{
    curl_global_cleanup();
}
