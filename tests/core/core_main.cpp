// The receiver core alone: no screen, prompts, keys or servers are linked, and no
// observer is added. It decodes a capture (argv[1]) as the line would bring it and
// prints the state it leaves (support/core_state.h).
#include "frame/settings.h"
#include "queues/queues.h"
#include "receiver/timing.h"
#include "support/core_state.h"
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: quorvel_core_check CAPTURE HOST-SECONDS\n");
        return 2;
    }
    FILE* f = fopen(argv[1], "rbe");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    std::vector<uint8_t> bytes;
    int c;
    while ((c = fgetc(f)) != EOF) bytes.push_back((uint8_t)c);
    fclose(f);

    set_defaults();
    ems_use = 0;
    alloc_queues();
    host_clock_fixed = strtoll(argv[2], nullptr, 10);
    core_replay(bytes);
    fputs(core_state_text().c_str(), stdout);
    free_queues();
    return 0;
}
