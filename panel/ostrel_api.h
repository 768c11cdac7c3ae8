/* In the source tree the panel's public headers find the marking of public functions below
   them, with the link; the installed headers stand in one folder, where ostrel_api.h is beside
   them. */
#include "../link/ostrel_api.h"
