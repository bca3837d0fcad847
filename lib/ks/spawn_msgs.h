// Message texts of process spawning (printed as plain formats).
#ifndef KS_SPAWN_MSGS_H
#define KS_SPAWN_MSGS_H

enum sysutl_spawn_msg_id {
    SYSUTL_MSG_CANT_EXEC,       // "Can't exec "%s": %s\n"
    SYSUTL_MSG_RELAY,           // "%s\n"
    SYSUTL_MSG_GUI_BLOCKED,     // "GUI applications cannot be run via the Web interface\n"
    SYSUTL_MSG_OP_FAILED,       // "The '%s' operation failed.\n"
    SYSUTL_MSG_EDITOR_STATUS,   // "Running editor "%s" resulted in exit status: %d.\n"
    SYSUTL_MSG_NO_TMPFILE,      // "Unable to create temporary file: %s.\n"
};

const char *sysutl_spawn_msg(sysutl_spawn_msg_id id);

#endif
