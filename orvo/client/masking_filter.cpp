/*
 * Passes a command's output through the masking stream: each call has the stream write what it
 * releases into out_, which moveOut appends to the caller's text and empties, so no byte is shown
 * twice.
 */
#include "orvo/client/masking_filter.hpp"

namespace orvo::client {
namespace {

void moveOut(Bytes& out, std::string& shown) {
  shown.append(reinterpret_cast<const char*>(out.data()), out.size());
  out.clear();
}

}  // namespace

void MaskingFilter::take(std::string_view bytes, std::string& shown) {
  stream_.write(BytesView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), out_);
  moveOut(out_, shown);
}

void MaskingFilter::releaseIdle(std::string& shown) {
  stream_.releaseIdle(out_);
  moveOut(out_, shown);
}

void MaskingFilter::finish(std::string& shown) {
  stream_.finish(out_);
  moveOut(out_, shown);
}

}  // namespace orvo::client
