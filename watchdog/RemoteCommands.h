#pragma once

#include "FailurePace.h"
#include "SupervisorPaths.h"

#include <string>

class CHiredis;

// The two Redis readers by which other machines steer this supervisor:
// "rcmdsq" of the command store (command words and file hand-over, every
// machine) and "cmdq" of the zeph data store (publication requests, zeph
// host only). Each keeps its own connection.
class RemoteCommands {
public:
    explicit RemoteCommands(const SupervisorPaths& paths, int commandStorePort = 19739,
                            int zephStorePort = 19741);
    ~RemoteCommands();
    RemoteCommands(const RemoteCommands&) = delete;
    RemoteCommands& operator=(const RemoteCommands&) = delete;

    // Takes at most one "rcmdsq" element. True when it was a command word or
    // a file element.
    bool CheckRemoteCommands();
    // Takes at most one "cmdq" element; a {"cmd":"zeph-publish"} object
    // creates the publish control file. Always false.
    bool CheckRemoteCommands2();

    // True and `name` replaced by its target path when a received file of
    // that name is accepted; false and `name` unchanged otherwise.
    bool ValidateAndChangeFileName(std::string& name) const;

private:
    // One command list and its own connection.
    struct Reader {
        Reader(int p, const char* l) : port(p), list(l) {}
        ~Reader();
        int port;
        const char* list;
        CHiredis* conn = nullptr;
        unsigned long long retryAt = 0;
        // Handled, but the store refused to remove it: not acted on again.
        std::string held;
        // A store that is down is reported once per failure burst.
        FailurePace pace{1000};
    };

    // Connects when needed; after a failed connect the next try waits a
    // second, so a store that is down is not hammered 100 times a second.
    bool EnsureConnected(Reader& r);
    static void Drop(CHiredis*& conn);
    static void PauseRetries(unsigned long long& retryAt);
    // The head element of a command list, left in place; false when there
    // is none, when it is the held one, or the store cannot be reached (the
    // connection is dropped).
    bool ReadCommand(Reader& r, std::string& elem);
    // Removes the element just handled, or holds it when the store refuses.
    void FinishCommand(Reader& r, const std::string& elem);
    bool HandleCommand(const std::string& elem);
    void TakeFile(CHiredis* conn, const std::string& key);

    const SupervisorPaths& m_paths;
    Reader m_rcmd;  // rcmdsq, command store
    Reader m_cmd;   // cmdq, zeph data store
};
