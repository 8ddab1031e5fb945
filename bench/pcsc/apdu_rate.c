/* APDUs per second through the PC/SC daemon: connects to a reader in the protocol asked for,
 * sends one APDU a number of times and prints one line of key=value pairs: the rate and the
 * per-call latency percentiles of SCardTransmit as the client sees it. Every answer must end
 * in the status word expected; anything else stops the run with a message and exit status 1.
 *
 *   pcsc_apdu_rate [--reader NAME] [--protocol T0|T1] [--count N] [--warmup N]
 *                  [--apdu HEX] [--sw HEX] [--wait SECONDS]
 *
 * Without --reader it takes the first reader the daemon lists. --wait bounds how long it waits
 * for the reader and a card in it (default 10 s).
 */
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <winscard.h>

#define MOST_APDU 261
#define MOST_ANSWER 258
#define MOST_READERS_TEXT 4096

struct options {
    const char *reader;
    DWORD protocol;
    const char *protocol_name;
    unsigned long count;
    unsigned long warmup;
    unsigned char apdu[MOST_APDU];
    size_t apdu_length;
    unsigned sw;
    unsigned long wait_seconds;
};

static int fail(const char *what, LONG rv) {
    fprintf(stderr, "pcsc_apdu_rate: %s: %s (0x%08lX)\n", what, pcsc_stringify_error(rv), (unsigned long)rv);
    return 1;
}

/* Hex digits with optional spaces into `out`; the byte count, or -1 when the text is not
 * whole bytes of hex or does not fit. */
static long parse_hex(const char *text, unsigned char *out, size_t room) {
    size_t length = 0;
    int high = -1;
    for (; *text; ++text) {
        if (isspace((unsigned char)*text)) continue;
        if (!isxdigit((unsigned char)*text)) return -1;
        const int digit = isdigit((unsigned char)*text) ? *text - '0' : tolower((unsigned char)*text) - 'a' + 10;
        if (high < 0) {
            high = digit;
            continue;
        }
        if (length == room) return -1;
        out[length++] = (unsigned char)(high << 4 | digit);
        high = -1;
    }
    return high < 0 ? (long)length : -1;
}

static int parse_count(const char *text, unsigned long lowest, unsigned long *out) {
    char *end = NULL;
    errno = 0;
    const unsigned long value = strtoul(text, &end, 10);
    if (errno || end == text || *end || text[0] == '-' || value < lowest) return 0;
    *out = value;
    return 1;
}

static int usage(void) {
    fprintf(stderr, "usage: pcsc_apdu_rate [--reader NAME] [--protocol T0|T1] [--count N] [--warmup N] "
                    "[--apdu HEX] [--sw HEX] [--wait SECONDS]\n");
    return 2;
}

static int parse_options(int argc, char **argv, struct options *o) {
    static const char kSelectMf[] = "00 A4 00 0C 02 3F 00";
    o->reader = NULL;
    o->protocol = SCARD_PROTOCOL_T1;
    o->protocol_name = "T1";
    o->count = 10000;
    o->warmup = 100;
    o->apdu_length = (size_t)parse_hex(kSelectMf, o->apdu, sizeof(o->apdu));
    o->sw = 0x9000;
    o->wait_seconds = 10;
    for (int i = 1; i < argc; i += 2) {
        const char *key = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        if (!value) return 0;
        if (!strcmp(key, "--reader")) {
            o->reader = value;
        } else if (!strcmp(key, "--protocol")) {
            if (strcmp(value, "T0") && strcmp(value, "T1")) return 0;
            o->protocol = strcmp(value, "T0") ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
            o->protocol_name = value;
        } else if (!strcmp(key, "--count")) {
            if (!parse_count(value, 1, &o->count)) return 0;
        } else if (!strcmp(key, "--warmup")) {
            if (!parse_count(value, 0, &o->warmup)) return 0;
        } else if (!strcmp(key, "--wait")) {
            if (!parse_count(value, 1, &o->wait_seconds)) return 0;
        } else if (!strcmp(key, "--apdu")) {
            const long length = parse_hex(value, o->apdu, sizeof(o->apdu));
            if (length < 4) return 0;
            o->apdu_length = (size_t)length;
        } else if (!strcmp(key, "--sw")) {
            unsigned char sw[2];
            if (parse_hex(value, sw, sizeof(sw)) != 2) return 0;
            o->sw = (unsigned)sw[0] << 8 | sw[1];
        } else {
            return 0;
        }
    }
    return 1;
}

static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The reader's name into `name` (the one asked for, or the first listed), once it is there
 * with a card in it; 0 with a message when the wait runs out. */
static int await_card(SCARDCONTEXT context, const struct options *o, char *name, size_t room) {
    const double deadline = now_seconds() + (double)o->wait_seconds;
    for (;;) {
        char list[MOST_READERS_TEXT];
        DWORD length = sizeof(list);
        const LONG rv = SCardListReaders(context, NULL, list, &length);
        const char *found = NULL;
        if (rv == SCARD_S_SUCCESS) {
            for (const char *r = list; *r; r += strlen(r) + 1) {
                if (!o->reader || !strcmp(r, o->reader)) {
                    found = r;
                    break;
                }
            }
        }
        if (found && strlen(found) < room) {
            SCARD_READERSTATE state;
            memset(&state, 0, sizeof(state));
            state.szReader = found;
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            if (SCardGetStatusChange(context, 0, &state, 1) == SCARD_S_SUCCESS &&
                (state.dwEventState & SCARD_STATE_PRESENT)) {
                strcpy(name, found);
                return 1;
            }
        }
        if (now_seconds() >= deadline) {
            fprintf(stderr, "pcsc_apdu_rate: no %s%s%s with a card within %lu s\n", o->reader ? "reader '" : "reader",
                    o->reader ? o->reader : "", o->reader ? "'" : "", o->wait_seconds);
            return 0;
        }
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
}

static int by_value(const void *a, const void *b) {
    const double x = *(const double *)a;
    const double y = *(const double *)b;
    return (x > y) - (x < y);
}

/* The value below which `share` of the sorted samples lie (nearest rank). */
static double percentile(const double *sorted, unsigned long count, double share) {
    unsigned long rank = (unsigned long)(share * (double)count + 0.999999);
    if (rank < 1) rank = 1;
    if (rank > count) rank = count;
    return sorted[rank - 1];
}

/* One exchange; 0 with a message when it fails or its status word is not the one expected. */
static int exchange(SCARDHANDLE card, const struct options *o, unsigned long index) {
    const SCARD_IO_REQUEST *pci = o->protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    unsigned char answer[MOST_ANSWER];
    DWORD length = sizeof(answer);
    const LONG rv = SCardTransmit(card, pci, o->apdu, (DWORD)o->apdu_length, NULL, answer, &length);
    if (rv != SCARD_S_SUCCESS) {
        char what[64];
        snprintf(what, sizeof(what), "SCardTransmit %lu", index);
        fail(what, rv);
        return 0;
    }
    const unsigned sw = length >= 2 ? (unsigned)answer[length - 2] << 8 | answer[length - 1] : 0x10000;
    if (sw != o->sw) {
        fprintf(stderr, "pcsc_apdu_rate: answer %lu ends in %04X (%lu bytes), not %04X\n", index, sw,
                (unsigned long)length, o->sw);
        return 0;
    }
    return 1;
}

static int run(SCARDHANDLE card, const struct options *o, const char *reader) {
    for (unsigned long i = 0; i < o->warmup; ++i) {
        if (!exchange(card, o, i)) return 1;
    }
    double *latency = malloc(o->count * sizeof(double));
    if (!latency) {
        fprintf(stderr, "pcsc_apdu_rate: no memory for %lu samples\n", o->count);
        return 1;
    }
    const double start = now_seconds();
    for (unsigned long i = 0; i < o->count; ++i) {
        const double before = now_seconds();
        if (!exchange(card, o, o->warmup + i)) {
            free(latency);
            return 1;
        }
        latency[i] = now_seconds() - before;
    }
    const double seconds = now_seconds() - start;
    qsort(latency, o->count, sizeof(double), by_value);
    printf("client=c reader=\"%s\" protocol=%s count=%lu seconds=%.6f apdus_per_s=%.1f p50_us=%.1f p90_us=%.1f "
           "p99_us=%.1f max_us=%.1f\n",
           reader, o->protocol_name, o->count, seconds, (double)o->count / seconds,
           percentile(latency, o->count, 0.50) * 1e6, percentile(latency, o->count, 0.90) * 1e6,
           percentile(latency, o->count, 0.99) * 1e6, latency[o->count - 1] * 1e6);
    free(latency);
    return 0;
}

int main(int argc, char **argv) {
    struct options o;
    if (!parse_options(argc, argv, &o)) return usage();
    SCARDCONTEXT context;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &context);
    if (rv != SCARD_S_SUCCESS) return fail("SCardEstablishContext", rv);
    char reader[MOST_READERS_TEXT];
    if (!await_card(context, &o, reader, sizeof(reader))) {
        SCardReleaseContext(context);
        return 1;
    }
    SCARDHANDLE card;
    DWORD active = 0;
    rv = SCardConnect(context, reader, SCARD_SHARE_SHARED, o.protocol, &card, &active);
    if (rv != SCARD_S_SUCCESS) {
        SCardReleaseContext(context);
        return fail("SCardConnect", rv);
    }
    const int status = run(card, &o, reader);
    SCardDisconnect(card, SCARD_RESET_CARD);
    SCardReleaseContext(context);
    return status;
}
