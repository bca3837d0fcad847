// Texts of the system utilities (sysutl_msgs.cpp).
#ifndef KS_SYSUTL_PRIVATE_H
#define KS_SYSUTL_PRIVATE_H

// Declares the texts as arrays of unknown size, so code seeing only this header needs strlen, as
// sizeof won't compile.
extern const char sysutl_trace_user[];
extern const char sysutl_trace_group[];
extern const char sysutl_unknown_host[];
extern const char sysutl_unresolvable_canonical[];
extern const char sysutl_unresolvable_numeric[];
extern const char sysutl_unresolvable_address[];
extern const char sysutl_unknown_platform[];

#endif
