// Set operations: connecting and disconnecting members, walking a set, and
// the currency of owners and members.
#include <cstring>

#include "dbengine/d_api.h"
#include "dbengine/eng_core.h"
#include "dbengine/eng_dio.h"
#include "dbengine/eng_record.h"
#include "dbengine/eng_set.h"
#include "dbengine/eng_util.h"

// Keeps sets as doubly linked chains of records: the owner's slot holds a count with the first and
// last addresses, and a member's slot holds its owner, previous and next, where 0 means none.
// set_link and set_unlink edit those chains slot by slot, and the d_ calls wrap them with the
// current owner and current member that eng_task holds per set. A d_ call goes through enter_set
// to get the set's index before it touches currency or slots. The member_of lookup ties a record
// type to its link fields in one set, giving -1 when that type cannot be a member.
int member_of(int set, int rec) {
    const set_entry &s = eng_task->sets[static_cast<size_t>(set)];
    for (int m = s.first_mem; m < s.first_mem + s.mem_count; ++m)
        if (eng_task->members[static_cast<size_t>(m)].rec == rec) return m;
    return -1;
}

// The link block is three little-endian 32-bit addresses at the entry's mem_ptr: owner at +0,
// previous at +4, next at +8. The entry index must come from member_of and be checked, because a
// -1 would index outside the table.
member_ptr member_get(const slot_image &img, int mem) {
    const char *p = img.bytes.data() + eng_task->members[static_cast<size_t>(mem)].mem_ptr;
    return member_ptr{get_le32u(p), get_le32u(p + 4), get_le32u(p + 8)};
}

// Changes the image in memory only; the caller has to pass it to slot_save for the link to take
// effect.
void member_put(slot_image *img, int mem, const member_ptr &m) {
    char *p = img->bytes.data() + eng_task->members[static_cast<size_t>(mem)].mem_ptr;
    put_le32(p, m.owner);
    put_le32(p + 4, m.prev);
    put_le32(p + 8, m.next);
}

// The owner's block is count, first, last, and a fourth word at +12 that exists only when the set
// has SET_TIMESTAMP. Without that flag the word belongs to something else in the slot, so ts is
// reported as 0 and the bytes are not read.
set_ptr setptr_get(const slot_image &img, int set) {
    const set_entry &s = eng_task->sets[static_cast<size_t>(set)];
    const char *p = img.bytes.data() + s.own_ptr;
    set_ptr r{get_le32(p), get_le32u(p + 4), get_le32u(p + 8), 0};
    if (s.flags & SET_TIMESTAMP) r.ts = get_le32u(p + 12);
    return r;
}

void setptr_put(slot_image *img, int set, const set_ptr &sp) {
    const set_entry &s = eng_task->sets[static_cast<size_t>(set)];
    char *p = img->bytes.data() + s.own_ptr;
    put_le32(p, static_cast<uint32_t>(sp.count));
    put_le32(p + 4, sp.first);
    put_le32(p + 8, sp.last);
    // Writing the stamp without the flag would overwrite the four bytes that follow a 12-byte set
    // pointer.
    if (s.flags & SET_TIMESTAMP) put_le32(p + 12, sp.ts);
}

namespace {

// Compares two records by the sort fields of their member entries in a set.
int sort_compare(int set, const slot_image &a, const slot_image &b) {
    engine_task *t = eng_task;
    int ma = member_of(set, a.rec()), mb = member_of(set, b.rec());
    if (ma < 0 || mb < 0) return 0;
    const member_entry &ea = t->members[static_cast<size_t>(ma)];
    const member_entry &eb = t->members[static_cast<size_t>(mb)];
    int n = ea.sort_count < eb.sort_count ? ea.sort_count : eb.sort_count;
    for (int i = 0; i < n; ++i) {
        int fa = t->sorts[static_cast<size_t>(ea.first_sort + i)].field;
        int fb = t->sorts[static_cast<size_t>(eb.first_sort + i)].field;
        const field_entry &xa = t->fields[static_cast<size_t>(fa)];
        const field_entry &xb = t->fields[static_cast<size_t>(fb)];
        // The field description of the first record drives the comparison for both sides, so sort
        // fields at the same position need matching types.
        int c = field_compare(fa, a.bytes.data() + xa.ptr, b.bytes.data() + xb.ptr);
        if (c != 0) return c;
    }
    return 0;
}

void renew_set_ts(int set, const slot_image &owner) {
    engine_task *t = eng_task;
    // cs_time may have fewer entries than there are sets, so the index is tested before the write.
    if (!t->set_timestamps || static_cast<size_t>(set) >= t->cs_time.size()) return;
    t->cs_time[static_cast<size_t>(set)] = setptr_get(owner, set).ts;
}

// Owner of a set taken from a connected member: its update timestamp too.
void owner_from_member(int set, DB_ADDR owner) {
    engine_task *t = eng_task;
    t->curr_own[static_cast<size_t>(set)] = owner;
    slot_image o;
    // The owner is already current at this point, so a failed load or a deleted slot leaves the
    // stored times as they were and is not reported to the caller.
    if ((t->set_timestamps || t->rec_timestamps) && slot_load(owner, &o) == S_OKAY && o.rid() >= 0) {
        renew_set_ts(set, o);
        if (t->rec_timestamps && static_cast<size_t>(set) < t->co_time.size()) {
            int rec = o.rec();
            // The update stamp is read only for record types flagged REC_TIMESTAMP; for the others
            // the time becomes 0, not whatever bytes lie at that offset.
            t->co_time[static_cast<size_t>(set)] =
                rec >= 0 && (t->records[static_cast<size_t>(rec)].flags & REC_TIMESTAMP) ? get_le32u(o.bytes.data() + SLOT_UPTS) : 0;
        }
    }
}

// A slot can load correctly and still be unusable: a negative rid means the record is deleted, and
// a negative rec means its id matches no known record type. Code that follows an address goes
// through here so that rec() can be used as a table index.
int load_live(DB_ADDR dba, slot_image *img) {
    int rc = slot_load(dba, img);
    if (rc != S_OKAY) return rc;
    if (img->rid() < 0) return engine_error(S_DELETED, 0, nullptr);
    if (img->rec() < 0) return engine_error(S_INVREC, 740, "record id %d", img->rid());
    return S_OKAY;
}

// Sets without SET_TIMESTAMP get 0 and draw no number from the owner file's sequence.
int set_timestamp(int set, const slot_image &owner, uint32_t *ts) {
    *ts = 0;
    if (!(eng_task->sets[static_cast<size_t>(set)].flags & SET_TIMESTAMP)) return S_OKAY;
    return timestamp_next(owner.file, ts);
}

// The callers read eng_task only after this has succeeded, and use the index returned in si, not
// the caller's set number, for the per-set tables.
int enter_set(int set, int dbn, DB_TASK_S *task, int *si) {
    int rc = task_enter(dbn, task);
    if (rc != S_OKAY) return rc;
    return check_set(set, si);
}

int owner_needed(int si) {
    if (eng_task->curr_own[static_cast<size_t>(si)] == 0) return engine_error(S_NOCO, 741, nullptr);
    return S_OKAY;
}

}  // namespace

// Works out the two neighbours first, then rewrites up to four slots: previous, next, owner and
// the new member. The record must be of a member type and not yet connected in this set.
// cur_member matters only for order 'n'. Currency is left to the caller, apart from the set's
// stored timestamp.
int set_link(int set, DB_ADDR owner, DB_ADDR mem, DB_ADDR cur_member) {
    engine_task *t = eng_task;
    const set_entry &se = t->sets[static_cast<size_t>(set)];
    slot_image m, o;
    int rc = load_live(mem, &m);
    if (rc != S_OKAY) return rc;
    int me = member_of(set, m.rec());
    if (me < 0) return engine_error(S_INVMEM, 742, nullptr);
    if (member_get(m, me).owner != 0) return engine_error(S_ISOWNED, 743, nullptr);
    if ((rc = load_live(owner, &o)) != S_OKAY) return rc;
    set_ptr sp = setptr_get(o, set);
    DB_ADDR prev = 0, next = 0;
    // In an empty set the order makes no difference: prev and next both stay 0, which later makes
    // the new member both first and last.
    if (sp.first != 0) {
        switch (se.order) {
        case 'f':
            next = sp.first;
            break;
        case 'l':
            prev = sp.last;
            break;
        case 'n':
            // Order 'n' inserts right after the current member, which must belong to this same
            // owner; otherwise the new record would be spliced into another owner's chain. With no
            // current member the record goes to the front.
            if (cur_member != 0) {
                slot_image c;
                if ((rc = load_live(cur_member, &c)) != S_OKAY) return rc;
                int ce = member_of(set, c.rec());
                member_ptr cp = ce >= 0 ? member_get(c, ce) : member_ptr{};
                if (ce < 0 || cp.owner != owner) return engine_error(S_NOTCON, 744, nullptr);
                prev = cur_member;
                next = cp.next;
            } else {
                next = sp.first;
            }
            break;
        case 'a':
        case 'd': {
            DB_ADDR at = sp.first;
            long guard = 0;
            // Walks from the first member until one sorts after the new record. Equal keys do not
            // stop the walk, so a new record lands behind its equals: adding 20 to 10, 20, 30 in
            // order 'a' passes 10 and 20, stops at 30, and leaves prev at the old 20 and next at
            // 30. Running off the end leaves next at 0, which appends.
            while (at != 0) {
                slot_image x;
                if ((rc = load_live(at, &x)) != S_OKAY) return rc;
                int c = sort_compare(set, m, x);
                if ((se.order == 'a' && c < 0) || (se.order == 'd' && c > 0)) break;
                int xe = member_of(set, x.rec());
                // Stepping past more members than the owner counts means the chain loops or
                // disagrees with its count. With a count of 3, the fourth step ends the walk with
                // an error, where a loop would otherwise run forever.
                if (xe < 0 || ++guard > sp.count) return engine_error(S_SYSERR, 745, "set chain");
                prev = at;
                at = member_get(x, xe).next;
            }
            next = at;
            break;
        }
        default:
            return engine_error(S_SYSERR, 746, "set order '%c'", se.order);
        }
    }
    uint32_t ts = 0;
    // The stamp is taken before any slot is saved, so a failure here leaves the chain untouched.
    if ((rc = set_timestamp(set, o, &ts)) != S_OKAY) return rc;
    // Neighbours first, then the owner, then the new member.
    if (prev != 0) {
        slot_image p;
        if ((rc = load_live(prev, &p)) != S_OKAY) return rc;
        int pe = member_of(set, p.rec());
        member_ptr pp = member_get(p, pe);
        pp.next = mem;
        member_put(&p, pe, pp);
        if ((rc = slot_save(p)) != S_OKAY) return rc;
    }
    if (next != 0) {
        slot_image n;
        if ((rc = load_live(next, &n)) != S_OKAY) return rc;
        int ne = member_of(set, n.rec());
        member_ptr np = member_get(n, ne);
        np.prev = mem;
        member_put(&n, ne, np);
        if ((rc = slot_save(n)) != S_OKAY) return rc;
    }
    // Owner and member are loaded again before they are changed, because one record may fill two
    // roles and the saves above may have rewritten its slot. If the owner were also the new
    // member, saving the image read at the start would undo the new count and first address.
    if ((rc = slot_load(owner, &o)) != S_OKAY) return rc;
    sp = setptr_get(o, set);
    sp.count += 1;
    // A missing neighbour marks an end of the chain: no previous means the record is the new
    // first, and no next means it is the new last.
    if (prev == 0) sp.first = mem;
    if (next == 0) sp.last = mem;
    if (se.flags & SET_TIMESTAMP) sp.ts = ts;
    setptr_put(&o, set, sp);
    if ((rc = slot_save(o)) != S_OKAY) return rc;
    if ((rc = slot_load(mem, &m)) != S_OKAY) return rc;
    member_put(&m, me, member_ptr{owner, prev, next});
    if ((rc = slot_save(m)) != S_OKAY) return rc;
    if (t->set_timestamps && static_cast<size_t>(set) < t->cs_time.size()) t->cs_time[static_cast<size_t>(set)] = ts;
    return S_OKAY;
}

// Joins the two neighbours to each other, corrects the owner, then clears the record's own links.
// The address that followed the record is handed back through next_out, since it can no longer be
// read from the record afterwards; callers that do not need it pass null.
int set_unlink(int set, DB_ADDR mem, DB_ADDR *next_out) {
    engine_task *t = eng_task;
    const set_entry &se = t->sets[static_cast<size_t>(set)];
    slot_image m;
    int rc = load_live(mem, &m);
    if (rc != S_OKAY) return rc;
    int me = member_of(set, m.rec());
    if (me < 0) return engine_error(S_INVMEM, 747, nullptr);
    member_ptr mp = member_get(m, me);
    if (mp.owner == 0) return engine_error(S_NOTCON, 748, nullptr);
    slot_image o;
    if ((rc = load_live(mp.owner, &o)) != S_OKAY) return rc;
    uint32_t ts = 0;
    if ((rc = set_timestamp(set, o, &ts)) != S_OKAY) return rc;
    if (mp.next != 0) {
        slot_image n;
        if ((rc = load_live(mp.next, &n)) != S_OKAY) return rc;
        int ne = member_of(set, n.rec());
        if (ne < 0) return engine_error(S_SYSERR, 749, "set chain");
        member_ptr np = member_get(n, ne);
        np.prev = mp.prev;
        member_put(&n, ne, np);
        if ((rc = slot_save(n)) != S_OKAY) return rc;
    }
    if (mp.prev != 0) {
        slot_image p;
        if ((rc = load_live(mp.prev, &p)) != S_OKAY) return rc;
        int pe = member_of(set, p.rec());
        if (pe < 0) return engine_error(S_SYSERR, 750, "set chain");
        member_ptr pp = member_get(p, pe);
        pp.next = mp.next;
        member_put(&p, pe, pp);
        if ((rc = slot_save(p)) != S_OKAY) return rc;
    }
    // Read afresh for the same reason as in set_link: a neighbour saved above may be the same slot
    // as the owner.
    if ((rc = slot_load(mp.owner, &o)) != S_OKAY) return rc;
    set_ptr sp = setptr_get(o, set);
    // Each end of the chain moves only if the record stood there. Removing the last of A, B, C has
    // next 0 and prev B, so last becomes B and first stays A. Removing a sole member has both at
    // 0, so first and last become 0.
    if (mp.next == 0) sp.last = mp.prev;
    if (mp.prev == 0) sp.first = mp.next;
    sp.count -= 1;
    if (se.flags & SET_TIMESTAMP) sp.ts = ts;
    setptr_put(&o, set, sp);
    if ((rc = slot_save(o)) != S_OKAY) return rc;
    if ((rc = slot_load(mem, &m)) != S_OKAY) return rc;
    // Empty links mark the record as unconnected; set_link refuses a record whose owner is not 0.
    member_put(&m, me, member_ptr{});
    if ((rc = slot_save(m)) != S_OKAY) return rc;
    if (next_out != nullptr) *next_out = mp.next;
    return S_OKAY;
}

// Puts a record back in its right place after a sort field has changed, by unlinking it and
// linking it again under the same owner. This is done for each sort entry that names the field,
// and sets not ordered 'a' or 'd' are passed over. The new field value must already be in the
// slot, since set_link compares what it loads from there.
int set_resort(DB_ADDR dba, int field) {
    engine_task *t = eng_task;
    for (const sort_entry &so : t->sorts) {
        if (so.field != field) continue;
        int set = so.set;
        char order = t->sets[static_cast<size_t>(set)].order;
        if (order != 'a' && order != 'd') continue;
        // Loaded anew on each pass, because relinking in one set rewrites the same slot that holds
        // the links for the next set.
        slot_image m;
        int rc = slot_load(dba, &m);
        if (rc != S_OKAY) return rc;
        int me = member_of(set, m.rec());
        if (me < 0) continue;
        DB_ADDR owner = member_get(m, me).owner;
        if (owner == 0) continue;
        DB_ADDR own = t->curr_own[static_cast<size_t>(set)], cur = t->curr_mem[static_cast<size_t>(set)];
        rc = set_unlink(set, dba, nullptr);
        // No current member is needed here, as the sorted orders find the position by comparing
        // fields.
        if (rc == S_OKAY) rc = set_link(set, owner, dba, 0);
        // The currency is put back before rc is tested, so the caller finds the same owner and
        // member whether the move worked or not.
        t->curr_own[static_cast<size_t>(set)] = own;
        t->curr_mem[static_cast<size_t>(set)] = cur;
        if (rc != S_OKAY) return rc;
    }
    return S_OKAY;
}

// Connects the current record to the set's current owner and makes it the current member. In order
// 'n' this keeps records in the order of the calls: connecting A, B and C to an empty set places B
// after A and C after B.
int d_connect(int set, DB_TASK_S *task, int dbn) {
    int si, rc = enter_set(set, dbn, task, &si);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    if (t->curr_rec == 0) return engine_error(S_NOCR, 751, nullptr);
    if ((rc = owner_needed(si)) != S_OKAY) return rc;
    DB_ADDR mem = t->curr_rec;
    rc = set_link(si, t->curr_own[static_cast<size_t>(si)], mem, t->curr_mem[static_cast<size_t>(si)]);
    if (rc != S_OKAY) return rc;
    t->curr_mem[static_cast<size_t>(si)] = mem;
    if (t->rec_timestamps && static_cast<size_t>(si) < t->cm_time.size()) t->cm_time[static_cast<size_t>(si)] = t->cr_time;
    return S_OKAY;
}

// Removes the current member from the set and makes its successor the current member, so repeated
// calls can empty the rest of a set. The removed record becomes the current record.
int d_discon(int set, DB_TASK_S *task, int dbn) {
    int si, rc = enter_set(set, dbn, task, &si);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    if ((rc = owner_needed(si)) != S_OKAY) return rc;
    DB_ADDR mem = t->curr_mem[static_cast<size_t>(si)];
    if (mem == 0) return engine_error(S_NOCM, 752, nullptr);
    slot_image m;
    if ((rc = load_live(mem, &m)) != S_OKAY) return rc;
    int me = member_of(si, m.rec());
    // The current member is only a remembered address, so the slot itself must confirm that it is
    // connected to the current owner before anything is unlinked.
    if (me < 0 || member_get(m, me).owner != t->curr_own[static_cast<size_t>(si)])
        return engine_error(S_NOTCON, 753, nullptr);
    DB_ADDR next = 0;
    if ((rc = set_unlink(si, mem, &next)) != S_OKAY) return rc;
    // The unlink rewrote this slot, so the image loaded above still shows the old links and must
    // not be handed on.
    if ((rc = slot_load(mem, &m)) != S_OKAY) return rc;
    make_current(mem, &m);
    t->curr_mem[static_cast<size_t>(si)] = next;
    // S_EOS here means the record was disconnected and nothing follows it; the removal itself
    // succeeded.
    return next == 0 ? engine_error(S_EOS, 0, nullptr) : S_OKAY;
}

// Answers yes with S_OKAY and no with S_EOS. A record type that cannot be in the set also gets
// S_EOS, not S_INVMEM. The test is for any owner, not just the current one.
int d_ismember(int set, DB_TASK_S *task, int dbn) {
    int si, rc = enter_set(set, dbn, task, &si);
    if (rc != S_OKAY) return rc;
    slot_image img;
    if ((rc = current_load(&img)) != S_OKAY) return rc;
    int me = member_of(si, img.rec());
    if (me >= 0 && member_get(img, me).owner != 0) return S_OKAY;
    return engine_error(S_EOS, 0, nullptr);
}

// Reads the count kept in the owner's slot, which set_link and set_unlink maintain, so the cost
// does not grow with the size of the set.
int d_members(int set, long *count, DB_TASK_S *task, int dbn) {
    int si, rc = enter_set(set, dbn, task, &si);
    if (rc != S_OKAY) return rc;
    if ((rc = owner_needed(si)) != S_OKAY) return rc;
    slot_image o;
    if ((rc = load_live(eng_task->curr_own[static_cast<size_t>(si)], &o)) != S_OKAY) return rc;
    *count = setptr_get(o, si).count;
    return S_OKAY;
}

// A record of a member type that is not connected is no error: the call returns S_OKAY and the
// owner comes back as 0. Only a type with no entry in the set is refused.
int d_crmemptr(int set, DB_ADDR *owner, DB_ADDR *prev, DB_ADDR *next, DB_TASK_S *task, int dbn) {
    int si, rc = enter_set(set, dbn, task, &si);
    if (rc != S_OKAY) return rc;
    slot_image img;
    if ((rc = current_load(&img)) != S_OKAY) return rc;
    int me = member_of(si, img.rec());
    if (me < 0) return engine_error(S_INVMEM, 757, nullptr);
    const member_ptr mp = member_get(img, me);
    *owner = mp.owner;
    *prev = mp.prev;
    *next = mp.next;
    return S_OKAY;
}

namespace {

// A live slot read in place (see load_live).
int peek_live(DB_ADDR dba, slot_view *v, int *rec) {
    int rc = slot_peek(dba, v);
    if (rc != S_OKAY) return rc;
    if (v->rid() < 0) return engine_error(S_DELETED, 0, nullptr);
    if ((*rec = v->rec()) < 0) return engine_error(S_INVREC, 740, "record id %d", v->rid());
    return S_OKAY;
}

// Walks read the slots in place; each view is used before the next page is
// fetched, since a fetch may reuse the page it points into.
int find_member(int set, int which, DB_TASK_S *task, int dbn) {
    int si, rc = enter_set(set, dbn, task, &si);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    if ((rc = owner_needed(si)) != S_OKAY) return rc;
    DB_ADDR owner = t->curr_own[static_cast<size_t>(si)];
    slot_view o;
    int orec = -1;
    if ((rc = peek_live(owner, &o, &orec)) != S_OKAY) return rc;
    const set_entry &se = t->sets[static_cast<size_t>(si)];
    const char *op = o.bytes + se.own_ptr;
    // These values are copied out now because the view of the owner may no longer hold once
    // another slot is peeked.
    DB_ADDR first = get_le32u(op + 4), last = get_le32u(op + 8);
    uint32_t ts = (se.flags & SET_TIMESTAMP) ? get_le32u(op + 12) : 0;
    DB_ADDR target;
    if (which == 0) {
        target = first;
    } else if (which == 1) {
        target = last;
    } else {
        DB_ADDR cur = t->curr_mem[static_cast<size_t>(si)];
        // With no current member, the next search starts at the first one, so a loop made only of
        // d_findnm calls covers the whole set after d_setor.
        if (cur == 0) {
            target = first;
        } else {
            slot_view c;
            int crec = -1;
            if ((rc = peek_live(cur, &c, &crec)) != S_OKAY) return rc;
            int ce = member_of(si, crec);
            if (ce < 0) return engine_error(S_INVMEM, 754, nullptr);
            const char *cp = c.bytes + t->members[static_cast<size_t>(ce)].mem_ptr;
            // Following the next link of a member that has moved to another owner would carry the
            // walk into that owner's chain, so the stored owner is checked first.
            if (get_le32u(cp) != owner) return engine_error(S_NOTCON, 755, nullptr);
            target = get_le32u(cp + 8);
        }
    }
    // Only the first and last searches renew the stored set time; stepping with next leaves the
    // earlier value in place for the walk.
    if (which != 2 && t->set_timestamps && static_cast<size_t>(si) < t->cs_time.size())
        t->cs_time[static_cast<size_t>(si)] = ts;
    // Reached for an empty set or after the last member. Clearing the current member means that
    // another d_findnm after S_EOS begins again at the first member.
    if (target == 0) {
        t->curr_mem[static_cast<size_t>(si)] = 0;
        return engine_error(S_EOS, 0, nullptr);
    }
    slot_view m;
    int mrec = -1;
    // The target is checked before currency changes, so a deleted or unreadable record leaves the
    // current member and current record as they were.
    if ((rc = peek_live(target, &m, &mrec)) != S_OKAY) return rc;
    t->curr_mem[static_cast<size_t>(si)] = target;
    make_current_view(target, m);
    if (t->rec_timestamps && static_cast<size_t>(si) < t->cm_time.size()) t->cm_time[static_cast<size_t>(si)] = t->cr_time;
    return S_OKAY;
}

}  // namespace

int d_findfm(int set, DB_TASK_S *task, int dbn) { return find_member(set, 0, task, dbn); }
int d_findlm(int set, DB_TASK_S *task, int dbn) { return find_member(set, 1, task, dbn); }
int d_findnm(int set, DB_TASK_S *task, int dbn) { return find_member(set, 2, task, dbn); }

// Makes the current record the owner of the set, provided it is of the set's owner type. The
// current member is cleared because it may belong to the previous owner.
int d_setor(int set, DB_TASK_S *task, int dbn) {
    int si, rc = enter_set(set, dbn, task, &si);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    slot_image img;
    if ((rc = current_load(&img)) != S_OKAY) return rc;
    if (img.rec() != t->sets[static_cast<size_t>(si)].own_rt) return engine_error(S_INVOWN, 756, nullptr);
    t->curr_own[static_cast<size_t>(si)] = img.dba;
    t->curr_mem[static_cast<size_t>(si)] = 0;
    renew_set_ts(si, img);
    if (t->rec_timestamps && static_cast<size_t>(si) < t->co_time.size()) t->co_time[static_cast<size_t>(si)] = t->cr_time;
    return S_OKAY;
}

// The reverse of d_setor: the set's current owner becomes the current record.
int d_setro(int set, DB_TASK_S *task, int dbn) {
    int si, rc = enter_set(set, dbn, task, &si);
    if (rc != S_OKAY) return rc;
    if ((rc = owner_needed(si)) != S_OKAY) return rc;
    slot_image o;
    DB_ADDR owner = eng_task->curr_own[static_cast<size_t>(si)];
    if ((rc = load_live(owner, &o)) != S_OKAY) return rc;
    make_current(owner, &o);
    return S_OKAY;
}

// Makes the current record the current member and takes the owner from its links, so no owner has
// to be current beforehand and any earlier one is replaced.
int d_setmr(int set, DB_TASK_S *task, int dbn) {
    int si, rc = enter_set(set, dbn, task, &si);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    slot_image img;
    if ((rc = current_load(&img)) != S_OKAY) return rc;
    int me = member_of(si, img.rec());
    if (me < 0) return engine_error(S_INVMEM, 757, nullptr);
    member_ptr mp = member_get(img, me);
    if (mp.owner == 0) return engine_error(S_NOTCON, 758, nullptr);
    t->curr_mem[static_cast<size_t>(si)] = img.dba;
    owner_from_member(si, mp.owner);
    return S_OKAY;
}

// Makes the current owner of setb the current member of seta, and its owner there the current
// owner of seta. This climbs one level where an owner in one set is itself a member of another.
int d_setmo(int seta, int setb, DB_TASK_S *task, int dbn) {
    int sa, sb, rc = enter_set(seta, dbn, task, &sa);
    if (rc != S_OKAY || (rc = check_set(setb, &sb)) != S_OKAY) return rc;
    engine_task *t = eng_task;
    if ((rc = owner_needed(sb)) != S_OKAY) return rc;
    slot_image img;
    if ((rc = load_live(t->curr_own[static_cast<size_t>(sb)], &img)) != S_OKAY) return rc;
    int me = member_of(sa, img.rec());
    if (me < 0) return engine_error(S_INVMEM, 759, nullptr);
    member_ptr mp = member_get(img, me);
    if (mp.owner == 0) return engine_error(S_NOTCON, 760, nullptr);
    t->curr_mem[static_cast<size_t>(sa)] = img.dba;
    owner_from_member(sa, mp.owner);
    return S_OKAY;
}

// Gives seta the same current owner as setb, which works only when both sets have the same owner
// record type. The member of seta is cleared, since it may sit in another owner's chain.
int d_setoo(int seta, int setb, DB_TASK_S *task, int dbn) {
    int sa, sb, rc = enter_set(seta, dbn, task, &sa);
    if (rc != S_OKAY || (rc = check_set(setb, &sb)) != S_OKAY) return rc;
    engine_task *t = eng_task;
    if (t->sets[static_cast<size_t>(sa)].own_rt != t->sets[static_cast<size_t>(sb)].own_rt)
        return engine_error(S_INVOWN, 761, nullptr);
    if ((rc = owner_needed(sb)) != S_OKAY) return rc;
    t->curr_own[static_cast<size_t>(sa)] = t->curr_own[static_cast<size_t>(sb)];
    t->curr_mem[static_cast<size_t>(sa)] = 0;
    slot_image o;
    // The owner's slot is read only to refresh the set time; a failed load is ignored and the new
    // currency stands.
    if (t->set_timestamps && slot_load(t->curr_own[static_cast<size_t>(sa)], &o) == S_OKAY) renew_set_ts(sa, o);
    return S_OKAY;
}

// Sets the current owner from a given address, or clears both owner and member when the pointer is
// null. The address is checked, and its record must be live and of the owner type, before any
// currency changes.
int d_csoset(int set, const DB_ADDR *dba, DB_TASK_S *task, int dbn) {
    int si, rc = enter_set(set, dbn, task, &si);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    if (dba == nullptr) {
        t->curr_own[static_cast<size_t>(si)] = t->curr_mem[static_cast<size_t>(si)] = 0;
        return S_OKAY;
    }
    if ((rc = check_dba(*dba)) != S_OKAY) return rc;
    slot_image o;
    if ((rc = load_live(*dba, &o)) != S_OKAY) return rc;
    if (o.rec() != t->sets[static_cast<size_t>(si)].own_rt) return engine_error(S_INVOWN, 762, nullptr);
    t->curr_own[static_cast<size_t>(si)] = *dba;
    t->curr_mem[static_cast<size_t>(si)] = 0;
    renew_set_ts(si, o);
    return S_OKAY;
}

int d_csoget(int set, DB_ADDR *dba, DB_TASK_S *task, int dbn) {
    int si, rc = enter_set(set, dbn, task, &si);
    if (rc != S_OKAY) return rc;
    *dba = eng_task->curr_own[static_cast<size_t>(si)];
    // The address is stored before the test, so a caller with no current owner receives 0 together
    // with S_NOCO.
    if (*dba == 0) return engine_status = S_NOCO;
    return S_OKAY;
}

namespace {

// Runs a call on the current record with the owner of a set as the current
// record, and puts the current record back.
template <typename Call>
int on_owner(int set, int field, DB_TASK_S *task, int dbn, Call call) {
    int si, rc = enter_set(set, dbn, task, &si);
    if (rc != S_OKAY) return rc;
    int fld;
    if ((rc = owner_needed(si)) != S_OKAY || (rc = check_field(field, &fld)) != S_OKAY) return rc;
    engine_task *t = eng_task;
    DB_ADDR keep = t->curr_rec;
    uint32_t keep_ts = t->cr_time;
    t->curr_rec = t->curr_own[static_cast<size_t>(si)];
    // The result is held until the record and its time are restored, so the caller's currency
    // returns even when the call fails.
    rc = call();
    t->curr_rec = keep;
    t->cr_time = keep_ts;
    return rc;
}

}  // namespace

// The field is read by the ordinary current-record call, which sees the owner as current for as
// long as on_owner runs it.
int d_csoread(int set, int field, void *data, DB_TASK_S *task, int dbn) {
    return on_owner(set, field, task, dbn, [&] { return d_crread(field, data, task, dbn); });
}

int d_csowrite(int set, int field, const void *data, DB_TASK_S *task, int dbn) {
    return on_owner(set, field, task, dbn, [&] { return d_crwrite(field, data, task, dbn); });
}

// Sets the current member from a given address and takes the owner from that member's links. A
// null pointer clears the member but keeps the owner, unlike d_csoset, which clears both.
int d_csmset(int set, const DB_ADDR *dba, DB_TASK_S *task, int dbn) {
    int si, rc = enter_set(set, dbn, task, &si);
    if (rc != S_OKAY) return rc;
    engine_task *t = eng_task;
    if (dba == nullptr) {
        t->curr_mem[static_cast<size_t>(si)] = 0;
        return S_OKAY;
    }
    if ((rc = check_dba(*dba)) != S_OKAY) return rc;
    slot_image m;
    if ((rc = load_live(*dba, &m)) != S_OKAY) return rc;
    int me = member_of(si, m.rec());
    if (me < 0) return engine_error(S_INVMEM, 763, nullptr);
    member_ptr mp = member_get(m, me);
    // An unconnected record has no owner to make current, so it is refused before either value is
    // changed.
    if (mp.owner == 0) return engine_error(S_NOTCON, 764, nullptr);
    t->curr_mem[static_cast<size_t>(si)] = *dba;
    owner_from_member(si, mp.owner);
    return S_OKAY;
}
