#include "demos/common/demo_args.h"
#include "demos/common/demo_ports.h"
#include "demos/ostrel/ostrel_app.h"
#include "panel/panel.h"

#include <cstdio>

int main(int argc, char **argv) {
    const demo_options options = demo_args(
        argc, argv, "ostrel", "Widget demo: greets on the panel and answers its buttons.");
    if (options.exit_status >= 0) return options.exit_status;
    if (options.list) return demo_list_ports();
    demo_apply_link_options(options);

    std::printf("Ostrel get started!\n");
    // The link has said why the port did not open.
    if ((options.device != nullptr ? panel_start_device(options.device) : panel_start()) != 0)
        return 1;
    ostrel_greet();

    char object[PANEL_OBJECT_SIZE];
    char name[PANEL_NAME_SIZE];
    char value[PANEL_VALUE_SIZE];
    for (;;) {
        if (panel_poll_event(object, name, value) == 0) ostrel_handle_event(object, name, value);
        // A lost port has been reported by the link; polling it would only spin.
        if (!panel_is_open()) return 1;
    }
}
