// The checkpoint codec of a kernel class reads and rebuilds its complete
// state, private members included; each class befriends its specialization
// (defined in checkpoint/state_codec.hpp).
#pragma once

namespace orvela::checkpoint {

template <class T>
struct StateCodec;

}  // namespace orvela::checkpoint
