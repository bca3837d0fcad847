// The event-log category table of the log module (in imsg_log_msgs.cpp).
#ifndef KS_IMSG_LOG_PRIVATE_H
#define KS_IMSG_LOG_PRIVATE_H

struct imsg_log_category {
    const char *name;
    int category;
};

extern const imsg_log_category imsg_log_categories[];
extern const int imsg_log_category_count;

#endif
