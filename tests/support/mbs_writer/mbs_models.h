// Ready-made model descriptions shared by tests, the fuzz corpus and samples.
#pragma once

#include <cstdint>

#include "mbs_writer.h"

namespace mbs_writer {

// What follows the coefficients of a rich model.
enum class Tail {
  kNone,       // the end of the data
  kBlobs,      // a gather operation, then three general blobs (one empty)
  kExtension,  // an extension section of two blocks
};

// A model that uses every record of the given version (11..15): two network
// inputs and outputs (one of them without dimensions), the BRN list from
// version 14, eight buffers of every kind, a hardware segment with pages,
// register map and command stream, a software segment with software buffers
// and two operations, coefficients and the chosen tail.
Model RichModel(uint32_t version, Tail tail = Tail::kNone);

// The smallest valid model: one buffer, one hardware segment with one mapped
// region and a one-word command stream, no coefficients.
Model MinimalModel(uint32_t version);

}  // namespace mbs_writer
