// The date keyword table, shared by the formatters and the readers.
#ifndef KS_DATE_PRIVATE_H
#define KS_DATE_PRIVATE_H

#include <stdint.h>

struct date_keyword {
    int32_t value;
    char locale_long[40];
    char locale_short[20];
    char cat_long[40];
    char cat_short[20];
};

struct date_keywords {
    date_keyword months[12];  // value: greatest day number
    date_keyword weekdays[7]; // value: 0 Sunday .. 6 Saturday
    date_keyword relative[2]; // today (0), yesterday (-1)
    char date_sep[8];         // "-"
    char time_sep[8];         // ":"
    char date_time_sep[8];    // "."
    char zone_word[16];       // "UTC"
    char now_word[16];        // "NOW"
    char none_word[16];       // "NONE"
};

// Built once per process on first use; read without locking afterwards.
const date_keywords *date_get_keywords();

#endif
