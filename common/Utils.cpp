/*
 * Process-wide helpers. They trim and split strings, check numbers, addresses and names, read
 * files, find the home directory, daemonize, report startup errors, handle SIGPIPE and format
 * wall-clock time. The file readers share ReadWholeLine and StripLineEnd, or qetrim. The two
 * millisecond time getters share FormatTime. skeleton_daemon relies on GetHomeDirectory, and
 * GetMacAddr relies on IsSafeName.
 */
#include "Utils.h"

#include "CLog.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

std::string& qeltrim(std::string& s)
{
    size_t i = 0;
    while (i < s.size() && isspace(static_cast<unsigned char>(s[i])))
        ++i;
    s.erase(0, i);
    return s;
}

std::string& qertrim(std::string& s)
{
    size_t n = s.size();
    while (n > 0 && isspace(static_cast<unsigned char>(s[n - 1])))
        --n;
    s.erase(n);
    return s;
}

std::string& qetrim(std::string& s)
{
    // The right side is trimmed first, then the left, so "  a b \n" becomes "a b".
    return qeltrim(qertrim(s));
}

static void FinishToken(std::string& tok, bool trim, bool stripQuotes)
{
    if (trim)
        qetrim(tok);
    // A closing quote goes only with an opening one (of either kind), so a
    // value that merely ends in a quote keeps it.
    if (stripQuotes && tok.size() > 1 && (tok.front() == '"' || tok.front() == '\'')) {
        tok.erase(0, 1);
        if (!tok.empty() && (tok.back() == '"' || tok.back() == '\''))
            tok.pop_back();
    }
}

// Appends to out without clearing it. A field is tested for emptiness before trimming, so with
// trim a field of only spaces yields "" even when skipEmpty is set. A trailing delimiter adds
// nothing: "a,,b," gives "a", "", "b" when skipEmpty is false.
void Tokenize(const std::string& text, std::vector<std::string>& out, char delim,
              bool skipEmpty, bool trim, bool stripQuotes)
{
    std::string tok;
    for (char c : text) {
        if (c != delim) {
            tok.push_back(c);
            continue;
        }
        if (!tok.empty()) {
            FinishToken(tok, trim, stripQuotes);
            out.push_back(tok);
        } else if (!skipEmpty) {
            out.emplace_back();
        }
        tok.clear();
    }
    if (!tok.empty()) {
        FinishToken(tok, trim, stripQuotes);
        out.push_back(tok);
    }
}

// Every character of delims separates tokens, and runs of separators collapse, so no empty token
// is ever produced. out is cleared first.
void Tokenize2(const std::string& text, std::vector<std::string>& out, const char* delims)
{
    out.clear();
    if (delims == nullptr)
        delims = "";
    std::string tok;
    for (char c : text) {
        // strchr matches the string terminator, so without the NUL test a NUL byte in text would
        // count as a delimiter.
        if (c != '\0' && strchr(delims, c) != nullptr) {
            if (!tok.empty())
                out.push_back(tok);
            tok.clear();
        } else {
            tok.push_back(c);
        }
    }
    if (!tok.empty())
        out.push_back(tok);
}

// Accepts an optional leading minus followed by at least one digit, so "" and "-" fail. The number
// of digits is not bounded.
bool IsNumber(const std::string& s)
{
    size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
    if (i >= s.size())
        return false;
    for (; i < s.size(); ++i)
        if (!isdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

bool IsPositiveNumberIncludingZero(const std::string& s)
{
    return IsNumber(s) && s[0] != '-';
}

bool IsPositiveNumber(const std::string& s)
{
    // "000" passes the digit check but atoi gives 0, so it is refused.
    return IsPositiveNumberIncludingZero(s) && atoi(s.c_str()) != 0;
}

bool CompareIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A null pointer counts as "". The result is the difference of the first unequal lowercased bytes:
// "ab" against "AC" gives 'b' - 'c' = -1.
int CompareIgnoringCase(const char* a, const char* b)
{
    if (a == nullptr)
        a = "";
    if (b == nullptr)
        b = "";
    for (;; ++a, ++b) {
        int ca = tolower(static_cast<unsigned char>(*a));
        int cb = tolower(static_cast<unsigned char>(*b));
        if (ca != cb)
            return ca - cb;
        if (ca == 0)
            return 0;
    }
}

// A null argument or a missing marker gives true with an empty out. The result is false only when
// outSize is not positive or the text between the markers does not fit with its terminator. With
// outSize 4, "abc" fits, while "abcd" returns false and leaves out empty.
bool GetStringBetweenTwoStrings(const char* text, const char* begin, const char* end,
                                char* out, int outSize)
{
    if (outSize <= 0)
        return false;
    out[0] = '\0';
    if (text == nullptr || begin == nullptr || end == nullptr)
        return true;
    const char* b = strstr(text, begin);
    if (b == nullptr)
        return true;
    b += strlen(begin);
    const char* e = strstr(b, end);
    if (e == nullptr)
        return true;
    size_t len = static_cast<size_t>(e - b);
    if (len >= static_cast<size_t>(outSize))
        return false;
    memcpy(out, b, len);
    out[len] = '\0';
    return true;
}

bool ValidateIPAddress(const std::string& ip, bool strict)
{
    // Split by hand: every part counts, so an empty one ("1..2.3.4",
    // "1.2.3.4.") is refused rather than skipped.
    std::vector<std::string> parts(1);
    for (char c : ip) {
        if (c == '.')
            parts.emplace_back();
        else
            parts.back().push_back(c);
    }
    if (parts.size() != 4)
        return false;
    bool allZero = true;
    for (const std::string& p : parts) {
        if (p.empty() || p.size() > 3)
            return false;
        for (char c : p)
            if (!isdigit(static_cast<unsigned char>(c)))
                return false;
        // "010" would be read as octal by inet_addr: refuse leading zeros.
        if (p.size() > 1 && p[0] == '0')
            return false;
        int v = atoi(p.c_str());
        if (v > (strict ? 254 : 255))
            return false;
        if (v != 0)
            allZero = false;
    }
    return !allZero;
}

// Accepts only uppercase hexadecimal digits with no separators, the form GetMacAddr builds. No
// length is checked, and an empty string returns true.
bool ValidateMAC(const std::string& mac)
{
    for (char c : mac)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// A name is refused if it contains ".." anywhere, even inside a longer name such as "a..b".
bool IsSafeName(const std::string& name)
{
    if (name.empty() || name.find("..") != std::string::npos)
        return false;
    // Plain ASCII ranges: isalnum would follow the locale.
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

// Each single quote becomes '\'', which closes the quoting, adds an escaped quote and reopens it:
// it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& word)
{
    std::string q = "'";
    for (char c : word) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    q += "'";
    return q;
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void RemoveFile(std::string& path)
{
    unlink(path.c_str());
}

// The command runs through a shell. At most outSize - 1 bytes are copied before the pipe is
// closed. The command's exit status is not checked: the result is true whenever popen succeeded.
bool RunShellCommand(const char* cmd, char* out, int outSize, CLog* log)
{
    if (cmd == nullptr || out == nullptr || outSize <= 0)
        return false;
    out[0] = '\0';
    FILE* p = popen(cmd, "r");
    if (p == nullptr) {
        if (log != nullptr)
            log->Log("***** popen() failed!");
        return false;
    }
    int n = 0;
    int c;
    while (n < outSize - 1 && (c = fgetc(p)) != EOF)
        out[n++] = static_cast<char>(c);
    out[n] = '\0';
    pclose(p);
    return true;
}

// At most two characters are removed, enough for "\r\n".
static void StripLineEnd(std::string& s)
{
    for (int k = 0; k < 2; ++k)
        if (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
            s.pop_back();
}

// One whole line without its end, however long: a long line cut into pieces
// would let the tail of a comment pass for a line of its own. A NUL byte
// ends the line's text (as for any C string) but not the line: the bytes up
// to the line end are dropped, so the next line stays a line of its own.
static bool ReadWholeLine(FILE* f, std::string& line)
{
    line.clear();
    char* buf = nullptr;
    size_t cap = 0;
    // getline allocates buf itself, and buf is freed even when nothing was read.
    ssize_t n = getline(&buf, &cap, f);
    if (n > 0)
        line.assign(buf, strnlen(buf, static_cast<size_t>(n)));
    free(buf);
    return n > 0;
}

// A line is skipped when it is empty after stripping or when its first character is the comment
// character. Leading spaces are kept, so an indented comment is kept too. out is cleared only
// after the open succeeds, so on failure it keeps its previous contents.
bool ReadFileIntoVector(const char* path, std::vector<std::string>& out, char comment,
                        bool clearFirst)
{
    FILE* f = fopen(path, "r");
    if (f == nullptr)
        return false;
    if (clearFirst)
        out.clear();
    std::string line;
    while (ReadWholeLine(f, line)) {
        StripLineEnd(line);
        if (line.empty() || line[0] == comment)
            continue;
        out.push_back(line);
    }
    fclose(f);
    return true;
}

// The result is always true: a missing file gives "". The content is trimmed at both ends.
bool ReadFileIntoString(const char* path, std::string& out)
{
    out.clear();
    FILE* f = fopen(path, "rb");
    if (f != nullptr) {
        char buf[8192];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.append(buf, n);
        fclose(f);
    }
    qetrim(out);
    return true;
}

// Unlike ReadFileIntoString, the bytes are kept as read. A failed open or read returns false, with
// strerror's text in *why.
bool ReadWholeFile(const std::string& path, std::string& out, std::string* why)
{
    out.clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        if (why)
            *why = strerror(errno);
        return false;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    bool ok = !ferror(f);
    if (!ok && why)
        *why = strerror(errno);
    fclose(f);
    return ok;
}

// n counts from 1. out is assigned only when line n is non-empty, and the result tests out itself,
// so text out held before the call also yields true.
bool ReadOneLineOfFile(const char* path, int n, std::string& out)
{
    if (n <= 0)
        return false;
    FILE* f = fopen(path, "r");
    if (f == nullptr)
        return false;
    std::string line;
    int i = 0;
    while (ReadWholeLine(f, line)) {
        if (++i == n) {
            StripLineEnd(line);
            if (!line.empty())
                out = line;
            break;
        }
    }
    fclose(f);
    return !out.empty();
}

// Looks up by name when user is given, else by uid, using a 16 KiB buffer. A missing entry, a
// lookup error or a too-small buffer gives false.
static bool HomeOfUser(const char* user, uid_t uid, std::string& home)
{
    struct passwd pw;
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    int rc = user ? getpwnam_r(user, &pw, buf.data(), buf.size(), &res)
                  : getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    if (rc != 0 || res == nullptr || res->pw_dir == nullptr)
        return false;
    home = res->pw_dir;
    return true;
}

bool GetHomeDirectory(std::string& home)
{
    // The answer of "eval echo ~$SUDO_USER" without letting the variable
    // near a shell: the invoking user's home under sudo, else $HOME.
    home.clear();
    const char* sudoUser = getenv("SUDO_USER");
    if (sudoUser != nullptr && sudoUser[0] != '\0') {
        // When SUDO_USER names an unknown user the result is false, with no fallback to $HOME.
        if (!HomeOfUser(sudoUser, 0, home))
            home.clear();
    } else {
        const char* h = getenv("HOME");
        if (h != nullptr && h[0] != '\0')
            home = h;
        else
            HomeOfUser(nullptr, getuid(), home);
    }
    qetrim(home);
    return !home.empty();
}

// The name check keeps the path under /sys/class/net, and 15 characters is the kernel's interface
// name limit. The result is appended to mac without clearing it.
bool GetMacAddr(std::string& mac, const char* iface)
{
    if (iface == nullptr || !IsSafeName(iface) || strlen(iface) > 15)
        return false;
    std::string path = std::string("/sys/class/net/") + iface + "/address";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    char out[99];
    size_t n = fread(out, 1, sizeof(out) - 1, f);
    fclose(f);
    out[n] = '\0';
    // "xx:xx:xx:xx:xx:xx" is 17 characters, so anything shorter fails.
    if (n <= 16)
        return false;
    int i = 0;
    // Positions 2, 5, 8, 11 and 14 must be colons, and letters are uppercased: "0a:1b:…" yields
    // "0A1B…". The result is true only when all 17 positions were walked.
    for (; i < 17; ++i) {
        char c = out[i];
        if (i % 3 == 2) {
            if (c != ':')
                break;
            continue;
        }
        if (isdigit(static_cast<unsigned char>(c)))
            mac += c;
        else if (isalpha(static_cast<unsigned char>(c)))
            mac += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return i == 17;
}

// Double fork. The first child calls setsid to leave the terminal's session, and the second fork
// makes the daemon a non-leader of that session, so it cannot acquire a controlling terminal
// again. With SIGCHLD ignored, ended children leave no zombies.
void skeleton_daemon()
{
    pid_t pid = fork();
    if (pid < 0)
        exit(1);
    if (pid > 0)
        exit(0);
    if (setsid() < 0)
        exit(1);
    signal(SIGCHLD, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    pid = fork();
    if (pid < 0)
        exit(1);
    if (pid > 0)
        exit(0);
    umask(0);
    std::string home;
    if (!GetHomeDirectory(home) || chdir(home.c_str()) != 0)
        printf("WARN: While daemonizing, unable to change to home dir\n");
    // The warning is flushed before the descriptors below are closed, or it would be lost.
    fflush(stdout);
    // This loop closes 0, 1 and 2 as well, so nothing written afterwards to the standard streams
    // reaches the terminal.
    for (long fd = sysconf(_SC_OPEN_MAX); fd >= 0; --fd)
        close(static_cast<int>(fd));
}

// The line goes to m_pLog when one is set, and always to standard error.
void LogFatalStartup(const std::string& line, const std::string& concerned)
{
    if (m_pLog != nullptr)
        m_pLog->Log(line.c_str());
    ReportStartupError(line, concerned);
}

void ReportStartupError(const std::string& line, const std::string& concerned)
{
    // One write, so the line stays whole beside other output.
    std::string err = std::string(program_invocation_short_name) + ": " + line + " [" + concerned + "]\n";
    ssize_t n = write(STDERR_FILENO, err.data(), err.size());
    (void)n;
}

static void OnSigpipe(int) {}

void IgnoreSigpipe()
{
    // A handler that does nothing rather than SIG_IGN: the write still fails
    // with EPIPE, but exec resets a handler to the default while an ignored
    // signal stays ignored. Shell commands we start must keep the default,
    // or a command whose output we stop reading never ends and pclose waits
    // for ever.
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnSigpipe;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART makes a system call interrupted by this handler resume instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, nullptr);
}

// Milliseconds are truncated from the nanoseconds. The long form is exactly 23 characters and the
// short form 12, so with the terminator both fit the 24 bytes.
static void FormatTime(const timespec& ts, const struct tm& t, char* buf, bool shortForm)
{
    // Callers give 24 bytes; format wide and copy so no field can overrun.
    char wide[96];
    long ms = ts.tv_nsec / 1000000;
    if (shortForm)
        snprintf(wide, sizeof(wide), "%02d:%02d:%02d.%03ld", t.tm_hour, t.tm_min, t.tm_sec, ms);
    else
        snprintf(wide, sizeof(wide), "%04d/%02d/%02d %02d:%02d:%02d.%03ld", t.tm_year + 1900,
                 t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
    snprintf(buf, 24, "%.23s", wide);
}

const char* GetReadableTimeInMillisecs(char* buf, bool shortForm)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t;
    localtime_r(&ts.tv_sec, &t);
    FormatTime(ts, t, buf, shortForm);
    return buf;
}

const char* GetUTCReadableTimeInMillisecs(char* buf, bool shortForm)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t;
    gmtime_r(&ts.tv_sec, &t);
    FormatTime(ts, t, buf, shortForm);
    return buf;
}

// Formats a count of seconds since the epoch as local time, without milliseconds, in 19
// characters.
const char* GetReadableTime2(unsigned int seconds, char* buf)
{
    time_t s = static_cast<time_t>(seconds);
    struct tm t;
    localtime_r(&s, &t);
    char wide[96];
    snprintf(wide, sizeof(wide), "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    snprintf(buf, 24, "%.23s", wide);
    return buf;
}

// Wall-clock milliseconds since the epoch, so the value jumps when the clock is set.
unsigned long long GetTimeMillisecs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000ULL +
           static_cast<unsigned long long>(ts.tv_nsec / 1000000);
}

// Despite the name, this returns wall-clock seconds since the epoch, not time since boot.
unsigned long long GetTickCount()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<unsigned long long>(ts.tv_sec);
}

// *deadline must be in the unit chosen by inSeconds. With interval 1000 ms and deadline 5000: at
// now 4500 the deadline is 500 ahead, so the result is false; at now 5000 the result is true and
// the deadline becomes 6000. A deadline of 0 fires on the first call.
bool CheckIfTimerExpired(unsigned long long* deadline, unsigned long long interval, bool inSeconds)
{
    unsigned long long now = GetTimeMillisecs();
    if (inSeconds)
        now /= 1000;
    // A deadline further ahead than one interval means the wall clock was
    // set back: re-arm from now instead of waiting out the jump.
    if (now < *deadline && *deadline - now <= interval)
        return false;
    *deadline = now + interval;
    return true;
}
