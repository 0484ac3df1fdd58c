#include "receiver/changes.h"
#include <cstring>

static constexpr int max_observers = 8;
static change_observer observers[max_observers];
static int observer_count;
uint32_t change_counts[CHANGE_KINDS];

void watch_changes(change_observer fn)
{
    for (int k = 0; k < observer_count; k++)
        if (observers[k] == fn) return;
    if (observer_count < max_observers) observers[observer_count++] = fn;
}

void unwatch_changes(change_observer fn)
{
    for (int k = 0; k < observer_count; k++)
        if (observers[k] == fn) {
            memmove(&observers[k], &observers[k + 1], (size_t)(observer_count - k - 1) * sizeof observers[0]);
            observer_count--;
            return;
        }
}

int32_t tell(change_kind kind, int32_t arg, const void* detail)
{
    if (kind < CHANGE_KINDS) change_counts[kind]++;
    const change_note note{kind, arg, detail};
    int32_t answer = 0;
    for (int k = 0; k < observer_count; k++) {
        int32_t a = observers[k](note);
        if (a && !answer) answer = a;
    }
    return answer;
}

void reset_changes() { memset(change_counts, 0, sizeof change_counts); }
