// MaskingFilter: a masking stream (orvo/masking) as the command relay's
// output filter (orvo/platform/exec), so that what a command prints reaches
// the terminal with every stored key's forms and windows masked.
#pragma once

#include <string>
#include <string_view>

#include "orvo/masking/masker.hpp"
#include "orvo/masking/masking_stream.hpp"
#include "orvo/platform/exec/output_filter.hpp"

namespace orvo::client {

class MaskingFilter final : public platform::exec::OutputFilter {
 public:
  explicit MaskingFilter(const masking::Masker& masker) : stream_(masker) {}

  void take(std::string_view bytes, std::string& shown) override;
  bool holdsBack() const override { return stream_.held() > 0; }
  void releaseIdle(std::string& shown) override;
  void finish(std::string& shown) override;

 private:
  masking::MaskingStream stream_;
  Bytes out_;
};

}  // namespace orvo::client
