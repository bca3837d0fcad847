/* Visibility of the shared libraries' public interface. */
#ifndef KORVID_EXPORT_H
#define KORVID_EXPORT_H

#define KORVID_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define KORVID_EXTERN_C_BEGIN extern "C" {
#define KORVID_EXTERN_C_END }
#else
#define KORVID_EXTERN_C_BEGIN
#define KORVID_EXTERN_C_END
#endif

#endif
