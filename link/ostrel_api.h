/* In the source tree the link's public headers find the marking of public functions here; the
   installed headers stand in one folder, where ostrel_api.h is beside them. */
#include "../panel/ostrel_api.h"
