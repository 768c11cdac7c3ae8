/*
 * Runs the set-point handler on the link, once the options have ruled out an early exit or a port
 * listing.
 */
#include "demos/common/demo_args.h"
#include "demos/common/demo_ports.h"
#include "demos/common/demo_run.h"
#include "demos/temp_ctl_demo/setpoint.h"

int main(int argc, char **argv) {
    const demo_options options =
        demo_args(argc, argv, "ostrel_tempctl",
                  "Temperature-control demo: keeps the set-point that the panel "
                  "reports for its number p.");
    if (options.exit_status >= 0) return options.exit_status;
    if (options.list) return demo_list_ports();
    // Comes before demo_run, because that call starts the link.
    demo_apply_link_options(options);

    return demo_run(options, tempctl_program);
}
