/*
 * Wraps one libcurl easy handle per CFTPClient and downloads remote files into local ones.
 * InitSession checks the host and port and stores the server, credentials and protocol.
 * DownloadFile then resets the handle and builds the URL with ParseURL, and Perform applies every
 * transfer option before it runs the transfer. CleanupSession releases the handle, and the
 * destructor also releases it when it was left open. Reports reach the logger only when ENABLE_LOG
 * was passed to the last InitSession.
 */
#include "FTPClient.h"

#include "PercentCoding.h"

#include <curl/curl.h>

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <unistd.h>

namespace {
const char* kNotInitialized =
    "[FTPClient][Error] Curl session is not initialized ! Use InitSession() before.";
}

// Binding m_curlHandle runs libcurl's global init for the first client of the process, so
// construction can throw std::runtime_error before the logger is checked.
CFTPClient::CFTPClient(LogFnCallback logger) : m_oLog(std::move(logger)), m_curlHandle(CurlHandle::instance())
{
    if (!m_oLog)
        throw std::logic_error("Invalid logger clb applied");
}

CFTPClient::~CFTPClient()
{
    // The qualified call runs this class's own cleanup. When the session was opened without
    // ENABLE_LOG, the warning is dropped silently.
    if (m_pCurlSession != nullptr) {
        Report("[FTPClient][Warning] Object was freed before calling CFTPClient::CleanupSession(). "
               "The API session was cleaned though.");
        CFTPClient::CleanupSession();
    }
}

void CFTPClient::Report(const std::string& message) const
{
    // The flags start at NO_FLAGS, so nothing is reported before the first InitSession.
    if (m_eSettingsFlags & ENABLE_LOG)
        m_oLog(message);
}

bool CFTPClient::InitSession(const std::string& host, unsigned port, const std::string& user,
                             const std::string& password, FTP_PROTOCOL protocol, SettingsFlag settings)
{
    // The flags are stored before any check, so even the failures below follow the new ENABLE_LOG
    // setting.
    m_eSettingsFlags = settings;
    if (host.empty()) {
        Report("[FTPClient][Error] Empty hostname.");
        return false;
    }
    if (m_pCurlSession != nullptr) {
        Report("[FTPClient][Error] Curl session is already initialized ! Use CleanupSession() to clean "
               "the present one.");
        return false;
    }
    // A host that is no plain name could bring its own scheme or path into
    // the URL; the credentials must only ever go to the host's FTP server.
    if (!IsValidHost(host) || port > 65535) {
        Report("[FTPClient][Error] Invalid host or port.");
        return false;
    }
    // The fields below are stored even when curl_easy_init returns null. The false return then
    // leaves no session to clean up.
    m_pCurlSession = curl_easy_init();
    m_strServer = host;
    m_uPort = port;
    m_strUserName = user;
    m_strPassword = password;
    m_eFtpProtocol = protocol;
    return m_pCurlSession != nullptr;
}

bool CFTPClient::CleanupSession()
{
    if (m_pCurlSession == nullptr) {
        Report(kNotInitialized);
        return false;
    }
    curl_easy_cleanup(static_cast<CURL*>(m_pCurlSession));
    m_pCurlSession = nullptr;
    return true;
}

bool CFTPClient::IsValidHost(const std::string& host)
{
    if (host.empty())
        return false;
    // Bracketed IPv6 form: at least one character between '[' and ']', each a hex digit, ':' or
    // '.'. For example "[::1]" passes and "[]" fails.
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return false;
        for (size_t i = 1; i + 1 < host.size(); ++i) {
            char c = host[i];
            if (!(isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
                return false;
        }
        return true;
    }
    // A plain name may not start with '-' or '.', while '_' is allowed anywhere, including first.
    if (host.front() == '-' || host.front() == '.')
        return false;
    for (char c : host)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_'))
            return false;
    return true;
}

std::string CFTPClient::UrlEncode(const std::string& text)
{
    return PercentEncodeKeepingEscapes(text, [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_' || c == '~';
    });
}

std::string CFTPClient::ParseURL(const std::string& remoteFile) const
{
    // Every path part encoded, so blanks, '#', '?' and ';' stay in the file name.
    std::string path;
    size_t start = 0;
    // Each '/'-separated part is encoded on its own. The loop runs once past the last slash, so
    // "dir/" keeps its trailing empty part and "/a" keeps its leading one.
    while (start <= remoteFile.size()) {
        size_t slash = remoteFile.find('/', start);
        if (slash == std::string::npos)
            slash = remoteFile.size();
        if (start > 0)
            path += '/';
        path += UrlEncode(remoteFile.substr(start, slash - start));
        start = slash + 1;
    }
    // The path counts from the server's root: doubled slashes make each
    // part a directory change from "/".
    std::string url = m_strServer + "/" + path;
    ReplaceString(url, "/", "//");
    const char* scheme = "ftp://";
    switch (m_eFtpProtocol) {
    case FTPS:
        scheme = "ftps://";
        break;
    case FTPES:
        scheme = "ftpes://";
        break;
    case SFTP:
        scheme = "sftp://";
        break;
    default:
        break;
    }
    return scheme + url;
}

size_t CFTPClient::WriteToFileCallback(void* buff, size_t size, size_t nmemb, void* file)
{
    // The 0 returned without a file differs from the chunk size, which makes libcurl fail the
    // transfer with a write error.
    if (size == 0 || nmemb == 0 || size * nmemb == 0 || file == nullptr)
        return 0;
    // A short write (disk full) aborts the transfer.
    return fwrite(buff, size, nmemb, static_cast<FILE*>(file)) * size;
}

bool CFTPClient::DownloadFile(const std::string& localFile, const std::string& remoteFile)
{
    // Empty paths fail without a report.
    if (localFile.empty() || remoteFile.empty())
        return false;
    if (m_pCurlSession == nullptr) {
        Report(kNotInitialized);
        return false;
    }
    CURL* curl = static_cast<CURL*>(m_pCurlSession);
    // The reset clears every option of the previous transfer, and Perform sets all of them again.
    curl_easy_reset(curl);
    std::string url = ParseURL(remoteFile);
    // "wb" truncates an existing local file before anything is received.
    FILE* file = fopen(localFile.c_str(), "wb");
    if (file == nullptr) {
        Report(StringFormat("[FTPClient][Error] Unable to open local file %s in CFTPClient::DownloadFile().",
                            localFile.c_str()));
        return false;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFileCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    int res = Perform();
    if (res != CURLE_OK)
        Report(StringFormat("[FTPClient][Error] Unable to import remote File %s/%s (Error = %d | %s).",
                            m_strServer.c_str(), remoteFile.c_str(), res,
                            curl_easy_strerror(static_cast<CURLcode>(res))));
    // The file is closed before the result is judged, so a failed close also counts as a failure.
    // Either failure removes the local file, so no partial copy is left behind.
    bool closed = fclose(file) == 0;
    if (res != CURLE_OK || !closed) {
        unlink(localFile.c_str());
        return false;
    }
    return true;
}

int CFTPClient::Perform()
{
    CURL* curl = static_cast<CURL*>(m_pCurlSession);
    // Only the session's own protocol, never a guessed or redirected one.
    const char* protocol = m_eFtpProtocol == SFTP ? "sftp" : (m_eFtpProtocol == FTP ? "ftp" : "ftp,ftps");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocol);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocol);
    // A port of 0 lets libcurl use the scheme's default port.
    curl_easy_setopt(curl, CURLOPT_PORT, static_cast<long>(m_uPort));
    // Separate options: a ':' in the user name must not move into the password.
    curl_easy_setopt(curl, CURLOPT_USERNAME, m_strUserName.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, m_strPassword.c_str());
    // Active mode, where "-" lets libcurl use the local address of the control connection.
    if (m_bActive)
        curl_easy_setopt(curl, CURLOPT_FTPPORT, "-");
    // A value of 0 or less leaves libcurl's default, which sets no overall time limit.
    if (m_iCurlTimeout > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(m_iCurlTimeout));
    // Timeouts then work without signals, which libcurl needs in threaded programs.
    if (m_bNoSignal)
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!m_strProxy.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXY, m_strProxy.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
        if (!m_bActive)
            curl_easy_setopt(curl, CURLOPT_FTP_USE_EPSV, 1L);
    }
    // CURLUSESSL_ALL makes the transfer fail unless TLS is used for both the control and the data
    // connection.
    if (m_eFtpProtocol == FTPS || m_eFtpProtocol == FTPES)
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (m_eFtpProtocol == SFTP && (m_eSettingsFlags & ENABLE_SSH_AGENT))
        curl_easy_setopt(curl, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_AGENT));
    if (!m_strSSLCertFile.empty())
        curl_easy_setopt(curl, CURLOPT_SSLCERT, m_strSSLCertFile.c_str());
    if (!m_strSSLKeyFile.empty())
        curl_easy_setopt(curl, CURLOPT_SSLKEY, m_strSSLKeyFile.c_str());
    if (!m_strSSLKeyPwd.empty())
        curl_easy_setopt(curl, CURLOPT_KEYPASSWD, m_strSSLKeyPwd.c_str());
    // Both the peer certificate and the host name are verified unless SetInsecure(true) was
    // called.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, m_bInsecure ? 0L : 2L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, m_bInsecure ? 0L : 1L);
    return curl_easy_perform(curl);
}

std::string CFTPClient::StringFormat(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first vsnprintf only measures the output. It works on a copy because a va_list cannot be
    // used again once it has been consumed.
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // One extra byte holds the terminating NUL that vsnprintf writes, and is then trimmed. An
        // empty or failed format gives an empty string.
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&out[0], out.size(), format, args);
        out.resize(static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

void CFTPClient::ReplaceString(std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Continuing after the inserted text keeps a replacement that contains 'from', such as "/"
        // to "//", from being matched again and looping for ever.
        pos += to.size();
    }
}
