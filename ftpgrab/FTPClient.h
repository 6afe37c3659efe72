#pragma once

#include "CurlHandle.h"

#include <cstdint>
#include <functional>
#include <string>

// A small file-transfer client over libcurl's easy interface: one session,
// downloads into local files.
class CFTPClient {
public:
    enum FTP_PROTOCOL : unsigned char { FTP = 0, FTPS = 1, FTPES = 2, SFTP = 3 };
    enum SettingsFlag : unsigned char { NO_FLAGS = 0, ENABLE_LOG = 1, ENABLE_SSH_AGENT = 2 };

    using LogFnCallback = std::function<void(const std::string&)>;

    // Throws std::logic_error for an empty callback, std::runtime_error when
    // libcurl cannot be initialised.
    explicit CFTPClient(LogFnCallback logger = [](const std::string&) {});
    virtual ~CFTPClient();
    CFTPClient(const CFTPClient&) = delete;
    CFTPClient& operator=(const CFTPClient&) = delete;

    bool InitSession(const std::string& host, unsigned port, const std::string& user,
                     const std::string& password, FTP_PROTOCOL protocol = FTP,
                     SettingsFlag settings = ENABLE_LOG);
    virtual bool CleanupSession();

    void SetTimeout(int seconds) { m_iCurlTimeout = seconds; }
    void SetInsecure(bool insecure) { m_bInsecure = insecure; }

    bool DownloadFile(const std::string& localFile, const std::string& remoteFile);

    // The URL of a remote path on the session's host: always with the
    // session's scheme, each path part percent-encoded.
    std::string ParseURL(const std::string& remoteFile) const;

    // Host names this client accepts: letters, digits, '.', '-' and '_' (not
    // first), or an IPv6 literal in brackets. Nothing that could carry a
    // scheme, credentials or a path into the URL.
    static bool IsValidHost(const std::string& host);
    // Each byte outside A-Z a-z 0-9 - . _ ~ as %XX; a valid %XX already in
    // the text stays as written (a configured path may hold one).
    static std::string UrlEncode(const std::string& text);

private:
    int Perform();
    void Report(const std::string& message) const;
    static size_t WriteToFileCallback(void* buff, size_t size, size_t nmemb, void* file);
    static std::string StringFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void ReplaceString(std::string& text, const std::string& from, const std::string& to);

    std::string m_strUserName;
    std::string m_strPassword;
    std::string m_strServer;
    std::string m_strProxy;
    bool m_bActive = false;
    bool m_bNoSignal = true;
    bool m_bInsecure = false;
    unsigned m_uPort = 0;
    FTP_PROTOCOL m_eFtpProtocol = FTP;
    SettingsFlag m_eSettingsFlags = NO_FLAGS;
    std::string m_strSSLCertFile;
    std::string m_strSSLKeyFile;
    std::string m_strSSLKeyPwd;
    void* m_pCurlSession = nullptr;
    int m_iCurlTimeout = 0;
    LogFnCallback m_oLog;
    CurlHandle& m_curlHandle;
};
