// The agent's own status codes (five digits from 20001; 0 is success).
// Values below 20000 come from the shared status space. A status never
// picks its text: each failing step chooses a row of the tna_lib catalogue.
#ifndef ODFS_TARN_AGENT_TNAGENT_STATUS_H
#define ODFS_TARN_AGENT_TNAGENT_STATUS_H

enum TNAgent_Status {
    TNA_OK = 0,
    TNA_E_FAILED = 20001,          // general failure, configuration read error
    TNA_E_NOT_FOUND = 20002,       // object not found (from 1002 or 1052)
    TNA_E_NO_OBJECT = 20003,       // service object or thread not created
    TNA_E_DB_RECORD = 20004,       // view-database directory and record operations
    TNA_E_CREATE = 20005,          // directory or file not created
    TNA_E_PARSE = 20006,           // parse error in a stored file
    TNA_E_CACHE_INIT = 20007,      // name-space cache initialisation
    TNA_E_WRITE = 20008,           // file not written
    TNA_E_VIEW_INVALID = 20009,    // view invalid or incomplete
    TNA_E_PIPES = 20010,           // shutdown pipes or pipe objects not created
    TNA_E_TRANSPORT = 20011,       // remote-client transport
    TNA_E_PIPE_SETUP = 20012,      // 20012 to 20016: client pipe set-up and channels
    TNA_E_ANNOUNCE = 20013,        // a client's announcement could not be read
    TNA_E_NO_CLIENT = 20014,       // empty announcement, no ready listener instance
    TNA_E_PIPE_READ = 20015,       // a read on a request pipe failed
    TNA_E_PIPE_WRITE = 20016,      // a write on a response pipe failed
    TNA_E_CHANNEL_ENDED = 20017,   // a client's request channel ended
    TNA_E_EXISTS = 20018,          // view storage directory already exists
    TNA_E_UNREADABLE = 20019,      // stored file unreadable; no served view
    TNA_E_CLIENT_OP = 20020,
    TNA_E_BAD_REQUEST = 20021,     // malformed request
    TNA_E_SERVER_INFO = 20022,     // server node missing or settings invalid
    TNA_E_CLIENT_OP2 = 20023,
    TNA_E_VERSION = 20024,         // unsupported request version
    TNA_E_SHUTTING_DOWN = 20026,   // the agent is shutting down
    TNA_E_LYRA_DECODE = 20027,
    TNA_E_LYRA_ENCODE = 20028,
    TNA_E_MISSING = 20031,         // required object or path missing, wait failed
    TNA_E_METADATA = 20033,        // metadata, cleartext and update steps; offline
    TNA_E_CONNECT = 20034,
    TNA_E_WAIT_SHUTDOWN = 20038,   // input wait ended by the shutdown event
    TNA_E_WAIT_TIMEOUT = 20039,    // input wait timed out
    TNA_E_WAIT_FAILED = 20040,     // input wait failed
    TNA_E_THREAD_START = 20041,    // a thread could not be started
    TNA_E_SYNC = 20042,
    TNA_E_MOUNTED_FILE = 20043,    // ".mounted_vobs" cannot be opened
    TNA_E_IN_PROGRESS = 20044,     // operation already in progress
    TNA_E_MOUNT_LINE = 20045,      // malformed ".mounted_vobs" line
    TNA_E_ALREADY_MOUNTED = 20046,
    TNA_E_NOT_MOUNTED = 20047,     // VOB not mounted; no VOB holds the path
    TNA_E_REMOTE_TRANSPORT = 20048,
    TNA_E_REMOTE_STATUS = 20049,
    TNA_E_CACHE_LIST = 20050,      // cleartext cache directory cannot be listed
    TNA_E_CACHE_NOT_EMPTY = 20051,
    TNA_E_CACHE_NESTED = 20052,
    TNA_E_UPDATE_LOG = 20053,      // the update log cannot be created
    TNA_E_XML_ENCODE = 20057,
    TNA_E_STOPPING = 20058,        // the agent is stopping: no new update
    TNA_E_LAST = 20058
};

// Exit statuses of tarn_agent.
enum {
    TNA_EXIT_OK = 0,
    TNA_EXIT_USAGE = 1,    // usage error
    TNA_EXIT_START = 2,    // start-up failed (streams, view handler, first request, a singleton)
    TNA_EXIT_RUN = 4       // the main loop ended with a failure
};

#endif
