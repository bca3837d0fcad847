// Lock letters of the descriptors and the lock request they produce.
#include "dbengine/eng_lock.h"

#include "dbengine/eng_error.h"

int lock_letter_apply(lock_descriptor *d, char requested, bool in_transaction) {
    char cur = d->letter;
    char next = cur;
    switch (requested) {
    case 'r':
        if (cur != 'f') return S_NOTFREE;
        next = 'r';
        break;
    case 'w':
        if (!in_transaction) return S_NOTRANS;
        if (cur != 'f' && cur != 'r' && cur != 'i') return S_NOTFREE;
        next = 'w';
        break;
    case 'i':
        if (!in_transaction) return S_NOTRANS;
        if (cur != 'f' && cur != 'r') return S_NOTFREE;
        next = 'i';
        break;
    case 'x':
        if (cur != 'f' && cur != 'r') return S_NOTFREE;
        next = 'x';
        break;
    case 'k':
        if (!in_transaction) return S_NOTRANS;
        if (cur == 'f') return S_NOTLOCKED;
        d->previous = cur;
        if (cur == 'x') return LOCK_UNCHANGED;
        d->kept = true;
        return LOCK_KEEP;
    default:
        return S_BADTYPE;
    }
    d->previous = cur;
    d->letter = next;
    return LOCK_APPLIED;
}

void lock_request_add(lock_request *req, int16_t lm_number, char letter, const lock_file_state &st) {
    for (auto &e : *req) {
        if (e.first != lm_number) continue;
        if (e.second == 'r' || letter == 'x' || (e.second == 'i' && letter == 'w')) e.second = letter;
        return;
    }
    if (st.excl_count != 0) return;
    bool need = st.lock_count == 0 || (st.lock_count > 0 && (letter == 'w' || letter == 'i')) ||
                (st.lock_count == -2 && letter == 'w') || letter == 'x';
    if (need) req->emplace_back(lm_number, letter);
}
