#pragma once

#include <string>
#include <vector>

struct redisContext;

// One connection to one Redis server. Does not reconnect by itself: callers
// delete the object after a failure and connect a new one next cycle.
class CHiredis {
public:
    CHiredis();
    virtual ~CHiredis();

    bool Connect(const char* host, int port);
    // Bounds for the next Connect and every command on it, in milliseconds
    // (0: none on loopback). A remote server gets at least 5 s and 10 s. A
    // process that must not freeze behind a paused server sets both.
    void SetTimeouts(int connectMs, int commandMs);
    // Bounds for a daemon's connection to a store on this machine: a paused
    // (SIGSTOPped) server costs one time-out per try, not a frozen process.
    static constexpr int kLocalConnectTimeoutMs = 1000;
    static constexpr int kLocalCommandTimeoutMs = 2000;
    void SetLocalTimeouts() { SetTimeouts(kLocalConnectTimeoutMs, kLocalCommandTimeoutMs); }
    bool Disconnect();
    // Why the last Connect failed ("" after a success). A caller that paces
    // its own reports turns off the line Connect prints by itself.
    const std::string& ConnectError() const { return m_strConnectError; }
    void SetPrintConnectError(bool print) { m_bPrintConnectError = print; }

    bool FlushDb();
    bool RPushMessage(const char* key, const std::string& value);
    bool CheckIfKeyExists(const char* key, bool* absent);
    bool LPopMessage(const char* key, std::string& value, bool* empty);
    bool LPopCountMessage(const char* key, int count, std::string& out, bool* empty);
    // The same pop, element by element, so one bad element can be skipped
    // without losing the batch.
    bool LPopCountMessages(const char* key, int count, std::vector<std::string>& out, bool* empty);
    // Read-then-trim hand-over for a list with one consumer: read up to count
    // elements from the head without removing them, store them, then trim
    // exactly that many. A crash in between repeats elements, never loses them.
    bool ReadHeadMessages(const char* key, int count, std::vector<std::string>& out);
    bool TrimHeadMessages(const char* key, int count);
    bool SetMessage(const char* key, const std::string& value);
    bool GetMessage(const char* key, std::string& value);
    bool DeleteMessage(const char* key);

    bool StartBufferingMsgQData();
    bool PushMsgQData(const char* key, const std::string& value);
    // Reads the reply of every buffered push. carried, when given, gets one
    // entry per push in order: true where the store carried it out. False
    // when any push was not carried out.
    bool FlushMsgQData(std::vector<bool>* carried = nullptr);
    // Reads the replies of count pipelined commands, every one of them: the
    // store carries out each command of a pipeline on its own, so a refusal
    // says nothing of the commands after it. carried gets one entry per
    // command (an error reply stored nothing; after a broken connection or a
    // time-out the rest stay false, as unconfirmed). firstError gets the
    // first error reply's text. False when any command was not carried out.
    bool ReadPipelineReplies(size_t count, std::vector<bool>& carried, std::string* firstError = nullptr);

    bool DoMulti();
    bool DoExec();
    bool DoDiscard();
    bool SetTwoMessages(const char* key1, const char* key2, const std::string& value1,
                        const std::string& value2);

    // True while a context exists and hiredis has not marked it broken.
    bool IsHealthy() const;

    bool m_bBufferingMsgQData;
    int m_nBufferedMsgQDataCount;
    redisContext* m_pRedisContext;

private:
    int m_nConnectTimeoutMs = 0;
    int m_nCommandTimeoutMs = 0;
    bool m_bPrintConnectError = true;
    std::string m_strConnectError;
};
