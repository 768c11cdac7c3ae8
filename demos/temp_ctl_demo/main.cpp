#include "demos/common/demo_args.h"
#include "demos/common/demo_ports.h"
#include "demos/temp_ctl_demo/setpoint.h"
#include "panel/panel.h"

int main(int argc, char **argv) {
    const demo_options options =
        demo_args(argc, argv, "ostrel_tempctl",
                  "Temperature-control demo: keeps the set-point that the panel "
                  "reports for its number p.");
    if (options.exit_status >= 0) return options.exit_status;
    if (options.list) return demo_list_ports();
    demo_apply_link_options(options);

    // The link has said why the port did not open.
    if ((options.device != nullptr ? panel_start_device(options.device) : panel_start()) != 0)
        return 1;

    char object[PANEL_OBJECT_SIZE];
    char name[PANEL_NAME_SIZE];
    char value[PANEL_VALUE_SIZE];
    for (;;) {
        if (panel_poll_event(object, name, value) == 0) tempctl_handle_event(object, name, value);
        // A lost port has been reported by the link; polling it would only spin.
        if (!panel_is_open()) return 1;
    }
}
