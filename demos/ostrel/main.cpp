/*
 * Turns the command line into options, then ends early, lists the ports, or hands the click table
 * to the event loop.
 */
#include "demos/common/demo_args.h"
#include "demos/common/demo_ports.h"
#include "demos/common/demo_run.h"
#include "demos/ostrel/ostrel_app.h"

#include <cstdio>

int main(int argc, char **argv) {
    const demo_options options = demo_args(
        argc, argv, "ostrel", "Widget demo: greets on the panel and answers its buttons.");
    // Negative means carry on; 0 or more is the final status.
    if (options.exit_status >= 0) return options.exit_status;
    if (options.list) return demo_list_ports();
    demo_apply_link_options(options);

    std::printf("Ostrel get started!\n");
    return demo_run(options, ostrel_program);
}
