// Writes the fuzz corpus: rich models of every version and tail, the minimal
// models and a few deliberately broken ones, one file each.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "mbs_models.h"
#include "mbs_writer.h"

// Builds models through mbs_writer for versions 11 to 15 and saves six files for each, so a full
// run reports 30. The mkdir result is ignored, which lets an existing directory be reused. A
// failed save still counts in the printed total and turns the exit code to 1.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  mkdir(dir.c_str(), 0755);
  int count = 0;
  bool ok = true;
  auto save = [&](const mbs_writer::Image& img, const std::string& name) {
    // The save stands before "&& ok", so a failure does not keep later files from being written.
    ok = img.save(dir + "/" + name + ".mbs") && ok;
    ++count;
  };
  using mbs_writer::Tail;
  for (uint32_t v = 11; v <= 15; ++v) {
    std::string tag = "v" + std::to_string(v);
    save(mbs_writer::Write(mbs_writer::MinimalModel(v)), tag + "_minimal");
    save(mbs_writer::Write(mbs_writer::RichModel(v, Tail::kNone)), tag + "_rich");
    save(mbs_writer::Write(mbs_writer::RichModel(v, Tail::kBlobs)), tag + "_blobs");
    save(mbs_writer::Write(mbs_writer::RichModel(v, Tail::kExtension)), tag + "_extension");
    mbs_writer::Image img = mbs_writer::Write(mbs_writer::RichModel(v, Tail::kBlobs));
    img.set_word("blobs[2].size", 0xFFFFFFF0);
    save(img, tag + "_blob_too_long");
    img = mbs_writer::Write(mbs_writer::RichModel(v));
    // Counted in 4-byte words, 0x40000001 makes 0x100000004 bytes, which wraps to 4 in 32 bits.
    img.set_word("segments[0].cmd_length", 0x40000001);
    save(img, tag + "_cmd_wraps");
  }
  std::printf("wrote %d models to %s\n", count, dir.c_str());
  return ok ? 0 : 1;
}
