// Statuses of the remote client (the 30000s) and of the agent that the
// command framework hands to its callers.
#ifndef ODFS_REMOTE_CLIENT_RCLIENT_CODES_H
#define ODFS_REMOTE_CLIENT_RCLIENT_CODES_H

enum {
    RCLIENT_INCOMPLETE = 30001,         // reply not complete, or an unexpected HTTP status
    RCLIENT_AUTH_FAILED = 30002,        // HTTP 401 or 403
    RCLIENT_REQUEST_FAILED = 30003,     // setting up or performing the request failed
    RCLIENT_NOT_FOUND = 30004,          // HTTP 404
    RCLIENT_PREMATURE_EOF = 30006,      // the reply ended inside a line
    RCLIENT_FORMAT_ERROR = 30007,       // the multipart layout is wrong
    RCLIENT_BAD_CONTENT_LENGTH = 30008, // a part's Content-Length is not a number
    RCLIENT_MALFORMED = 30009,          // a part's content is malformed
    RCLIENT_NO_VIEW_UUID = 30010,       // the command was built without a view uuid
    RCLIENT_NO_MEMORY = 30011,          // no memory for a part's body
    RCLIENT_LISTENER_STOP = 30013,      // an update listener stopped the stream
    RCLIENT_PART_TOO_LARGE = 30014,     // a part the agent must hold exceeds its bound
    RCLIENT_SIZE_MISMATCH = 30015,      // a cleartext's length does not fit the version's size
};

#endif
