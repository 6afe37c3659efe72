#pragma once

#include <string>
#include <vector>

class CLog;

// Text
std::string& qeltrim(std::string& s);
std::string& qertrim(std::string& s);
std::string& qetrim(std::string& s);
void Tokenize(const std::string& text, std::vector<std::string>& out, char delim,
              bool skipEmpty, bool trim, bool stripQuotes);
void Tokenize2(const std::string& text, std::vector<std::string>& out, const char* delims);
bool IsNumber(const std::string& s);
bool IsPositiveNumberIncludingZero(const std::string& s);
bool IsPositiveNumber(const std::string& s);
bool CompareIgnoringCase(const std::string& a, const std::string& b);
int CompareIgnoringCase(const char* a, const char* b);
bool GetStringBetweenTwoStrings(const char* text, const char* begin, const char* end,
                                char* out, int outSize);
bool ValidateIPAddress(const std::string& ip, bool strict);
bool ValidateMAC(const std::string& mac);

// Safety helpers for text that comes from files, Redis, MQTT or the database.
// A name is safe for a file name or a shell word: [A-Za-z0-9._-], not empty,
// no "..".
bool IsSafeName(const std::string& name);
// Quotes one word for sh: the only way outside text may enter a command line.
std::string ShellQuote(const std::string& word);

// Files and shell
bool FileExists(const std::string& path);
void RemoveFile(std::string& path);
bool RunShellCommand(const char* cmd, char* out, int outSize, CLog* log);
bool ReadFileIntoVector(const char* path, std::vector<std::string>& out, char comment,
                        bool clearFirst);
bool ReadFileIntoString(const char* path, std::string& out);
// The file's bytes as they stand (no trimming); false when it cannot be
// read, with the reason in *why ("No such file or directory", ...).
bool ReadWholeFile(const std::string& path, std::string& out, std::string* why = nullptr);
bool ReadOneLineOfFile(const char* path, int n, std::string& out);
bool GetHomeDirectory(std::string& home);
bool GetMacAddr(std::string& mac, const char* iface);
void skeleton_daemon();

// A fatal start-up error (missing file, refused database, bad argument):
// `line` goes to the log as it stands and, with `concerned` (the path or
// host:port it is about) appended, to standard error, where a person who
// started the program by hand sees it; nobody reads the debug FIFO yet.
void LogFatalStartup(const std::string& line, const std::string& concerned);
// The standard-error half of it, for a line the caller has logged already.
void ReportStartupError(const std::string& line, const std::string& concerned);

// Every main calls this first: a write to a peer that went away must fail
// with EPIPE, not end the process.
void IgnoreSigpipe();

// Time (wall clock)
const char* GetReadableTimeInMillisecs(char* buf, bool shortForm);
const char* GetUTCReadableTimeInMillisecs(char* buf, bool shortForm);
const char* GetReadableTime2(unsigned int seconds, char* buf);
unsigned long long GetTimeMillisecs();
unsigned long long GetTickCount();
bool CheckIfTimerExpired(unsigned long long* deadline, unsigned long long interval, bool inSeconds);
