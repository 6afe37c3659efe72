#pragma once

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
    // Connects when needed; after a failed connect the next try waits a
    // second, so a store that is down is not hammered 100 times a second.
    bool EnsureConnected(CHiredis*& conn, int port, unsigned long long& retryAt);
    static void Drop(CHiredis*& conn);
    static void PauseRetries(unsigned long long& retryAt);
    // The head element of a command list, left in place; false when there
    // is none or the store cannot be reached (the connection is dropped).
    bool ReadCommand(CHiredis*& conn, int port, unsigned long long& retryAt, const char* list,
                     std::string& elem);
    // Removes the element just handled, or drops a connection that broke.
    void FinishCommand(CHiredis*& conn, unsigned long long& retryAt, const char* list);
    bool HandleCommand(const std::string& elem);
    void TakeFile(CHiredis* conn, const std::string& key);

    const SupervisorPaths& m_paths;
    int m_nCommandStorePort;
    int m_nZephStorePort;
    CHiredis* m_pRcmdHiredis = nullptr;  // rcmdsq, command store
    CHiredis* m_pCmdHiredis = nullptr;   // cmdq, zeph data store
    unsigned long long m_ullRcmdRetryAt = 0;
    unsigned long long m_ullCmdRetryAt = 0;
};
