#include "NCCore/Engines/RNNoiseLibrary.h"

#include <rnnoise.h>

namespace wexlo {

RNNoiseLibrary RNNoiseLibrary::linked() {
    return RNNoiseLibrary{&rnnoise_get_frame_size, &rnnoise_create, &rnnoise_destroy, &rnnoise_process_frame};
}

}  // namespace wexlo
