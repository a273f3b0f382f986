#ifndef QEL_FORMAT_CONVERTER_IMP_H
#define QEL_FORMAT_CONVERTER_IMP_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "qel_dnn_buf_attrs.h"
#include "qel_error_imp.h"
#include "qel_format_converter.h"
#include "qel_packed_layout.h"
#include "qel_perf_logger.h"
#include "qel_safe_multiply.h"

namespace vorn {

namespace fmtconv {
enum class Kernels : uint8_t;
struct HostMap;
struct PackQ8A;
class ScratchPool;
}

class QelFormatConverterImp : public QelFormatConverter {
 public:
  QelFormatConverterImp();
  ~QelFormatConverterImp() override;

  bool SetBuffsForHWConversion(const char *host_in, unsigned in_size, char *device_out,
                               unsigned out_size) override;
  bool SetBuffsForHostConversion(const char *device_in, unsigned in_size, char *host_out,
                                 unsigned out_size) override;
  bool ConvertToHWFormat(const QelDnnBufAttrsMemFormat &host_format,
                         const QelDnnBufAttrs &device) override;
  bool ConvertToHostFormat(const QelDnnBufAttrsMemFormat &host_format,
                           const QelDnnBufAttrs &device) override;
  const QelError *GetLastError() const override;
  unsigned CalculatePackedBufSize(const QelDnnBufAttrs &device) override;
  bool ConversionNeeded() const override;
  bool ReorderAndConvertToHWFormat(const unsigned *src_dims, const unsigned char *order,
                                   const QelDnnBufAttrsMemFormat &host_format,
                                   const QelDnnBufAttrs &device) override;
  bool ReorderAndConvertToHostFormat(const unsigned *src_dims, const unsigned char *order,
                                     const QelDnnBufAttrsMemFormat &host_format,
                                     const QelDnnBufAttrs &device) override;
  void GetPerfStatistics(std::vector<std::string> *lines) override;

  bool SetBuffs(const char *host, unsigned host_size, const char *device, unsigned device_size);
  void ClearClassMembers();
  bool Init(const QelDnnBufAttrsMemFormat &host_format, const QelDnnBufAttrs &device);
  bool InitAndVerify(const QelDnnBufAttrsMemFormat &host_format, const QelDnnBufAttrs &device);
  bool IsMemFormatSupported() const;
  static uint32_t BufferMemFormat(const QelDnnBufAttrsMemFormat &format);
  void PrintBuffAttrs(const QelDnnBufAttrs &device) const;

  /* What the last set-up derived and the last packing counted. */
  uint32_t packed_size() const { return packed_size_; }
  uint32_t overflow_count() const { return overflow_count_; }
  uint32_t underflow_count() const { return underflow_count_; }
  void geometry(uint32_t *n, uint32_t *c, uint32_t *h, uint32_t *w, uint32_t *s_h,
                uint32_t *s_w) const;

  /* For converters whose timings nobody reads (a software tensor's): the
     conversions record nothing, and so allocate nothing. */
  void SetUntimed() { timed_ = false; }

  /* Makes every conversion take the value-by-value walks instead of the row
     kernels, so the two can be compared. */
  void UseReferenceWalks(bool on) { reference_only_ = on; }

  /* Makes the row walks use the given kernel level (one this CPU runs)
     instead of the widest, so that the levels can be compared. */
  void UseKernels(fmtconv::Kernels k) { kernels_ = k; }

 private:
  // The kernel family: each member converts with its own format pair's op.
  template <typename H, typename D>
  bool Pack();
  bool PackFloatToQ8A();
  template <typename D, typename H>
  bool Unpack();
  bool UnpackQ8AToFloat();
  template <typename H, typename D>
  bool ReorderAndPack();
  bool ReorderAndPackFloatToQ8A();
  template <typename D, typename H>
  bool ReorderAndUnpack();
  bool ReorderAndUnpackQ8AToFloat();

  // The op of each format pair, built once for the members above and the
  // general permutation.
  template <typename H, typename D>
  auto PackOp() const;
  fmtconv::PackQ8A QuantiseOp() const;
  template <typename D, typename H>
  auto UnpackOp() const;
  // Its op depends on the format's signedness.
  template <typename Addr>
  void Dequantise(const Addr &addr);

  // The member of the format pair, with the plain or the channel-last host.
  void RunPackKernel(bool nhwc);
  void RunUnpackKernel(bool nhwc);
  // The op of the format pair, with any host addressing.
  template <typename Addr>
  void PackBy(const Addr &addr);
  template <typename Addr>
  void UnpackBy(const Addr &addr);

  // One op over the whole tensor; packing adds the op's clamp counts.
  template <typename Op, typename Addr>
  void PackAll(Op op, const Addr &addr);
  template <typename Op, typename Addr>
  void UnpackAll(Op op, const Addr &addr);
  template <typename Op>
  void PackRun(Op &op, const fmtconv::HostMap &map);
  template <typename Op, typename Split>
  void PackRun(Op &op, const Split &split);
  template <typename Op>
  void UnpackRun(Op &op, const fmtconv::HostMap &map);
  template <typename Op, typename Split>
  void UnpackRun(Op &op, const Split &split);
  QelPackedLayout PackedLayout() const;
  bool RowWalkFits(const QelPackedLayout &layout, const fmtconv::HostMap &map,
                   uint32_t host_element) const;
  fmtconv::HostMap PlainMap() const;
  fmtconv::HostMap NhwcMap() const;

  bool VerifyConversion(const char *function, bool copy_layout = false);
  bool LayoutFits() const;
  bool CheckOrder(const unsigned *src_dims, const unsigned char *order, const char *function);
  struct SizeMessages;
  static const SizeMessages kToDeviceSizes, kToHostSizes;
  bool CheckSizes(const QelDnnBufAttrsMemFormat &host_format, const QelDnnBufAttrs &device,
                  const SizeMessages &msg);
  void Permute(const unsigned *src_dims, const unsigned char *order, bool to_device);

  QelErrorImp error_;
  bool to_device_ = false;
  uint32_t N_ = 0, C_ = 0, H_ = 0, W_ = 0;
  uint32_t plane_pack_ = 0;
  float q8a_min_ = 0, q8a_max_ = 0;
  int32_t q8a_zero_ = 0;
  unsigned char *host_data_ = nullptr;
  uint32_t host_size_ = 0;
  unsigned char *device_data_ = nullptr;
  uint32_t device_size_ = 0;
  QelDnnBufAttrsMemFormat device_format_;
  QelDnnBufAttrsMemFormat host_format_;
  uint32_t device_code_ = 0, host_code_ = 0;
  uint32_t plane_size_ = 0;
  uint32_t volume_ = 0;
  uint8_t value_bytes_ = 0;
  uint32_t packed_size_ = 0;
  int32_t fixed_min_ = 0, fixed_max_ = 0;
  uint32_t overflow_count_ = 0, underflow_count_ = 0;
  uint32_t sN_ = 0, sC_ = 0, sH_ = 0, sW_ = 0;
  bool copy_only_ = false;
  QelPerfLogger *Timings() { return timed_ ? &logger_ : nullptr; }

  QelPerfLogger logger_;
  std::unique_ptr<fmtconv::ScratchPool> scratch_;
  bool timed_ = true;
  bool reference_only_ = false;
  fmtconv::Kernels kernels_;
};

}  // namespace vorn

#endif
