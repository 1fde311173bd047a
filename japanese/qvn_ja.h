/* qvn-ja: UTF-8 Japanese text in, one tab-separated row per word out. */
#ifndef QVN_JA_H
#define QVN_JA_H

#include <stddef.h>

#ifdef QVN_JA_BUILD
#define QVN_JA_API __declspec(dllexport)
#else
#define QVN_JA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JaReader JaReader;

/* Opens a reader on a dictionary folder (UTF-8). NULL on failure, with one
   message written into err (snprintf semantics, nothing when err is NULL or
   err_len is 0). */
QVN_JA_API JaReader* qvn_ja_open(const char* dir, char* err, size_t err_len);

/* Rows of surface, pron, read, pos, three pos groups, accent type, mora
   count and chain flag, TAB-separated, each row ending in LF. The text is
   the caller's until passed to qvn_ja_free. */
QVN_JA_API char* qvn_ja_read(JaReader* handle, const char* text, char* err, size_t err_len);

QVN_JA_API void qvn_ja_free(char* text);
QVN_JA_API void qvn_ja_close(JaReader* handle);

#ifdef __cplusplus
}
#endif

#endif
