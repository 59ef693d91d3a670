// jpeglib.h needs FILE and size_t first.
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "imagecheck/codecs.h"

namespace wrenmoor::imagecheck::internal {
namespace {

using Bytes = std::span<const std::uint8_t>;

struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void OnError(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings mean damaged data (a premature end, a broken segment) and fail
// the image; stray bytes between markers are the one exception, which
// decoders commonly tolerate.
void OnMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code != JWRN_EXTRANEOUS_DATA) OnError(cinfo);
}

void Prepare(jpeg_decompress_struct* cinfo, JpegErrors* errors) {
  cinfo->err = jpeg_std_error(&errors->mgr);
  errors->mgr.error_exit = OnError;
  errors->mgr.emit_message = OnMessage;
  errors->message[0] = '\0';
}

// The libjpeg calls that may long-jump live in these functions, whose frames
// hold no C++ objects.
bool Header(jpeg_decompress_struct* cinfo, JpegErrors* errors, Bytes data) {
  if (setjmp(errors->jump)) return false;
  jpeg_create_decompress(cinfo);
  jpeg_mem_src(cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(cinfo, TRUE);
  return true;
}

bool Start(jpeg_decompress_struct* cinfo, JpegErrors* errors) {
  if (setjmp(errors->jump)) return false;
  jpeg_start_decompress(cinfo);
  return true;
}

bool Scanlines(jpeg_decompress_struct* cinfo, JpegErrors* errors, JSAMPROW row) {
  if (setjmp(errors->jump)) return false;
  while (cinfo->output_scanline < cinfo->output_height) {
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) ERREXIT(cinfo, JERR_INPUT_EOF);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

bool AllScanlines(jpeg_decompress_struct* cinfo, JpegErrors* errors, JSAMPLE* out, std::size_t stride) {
  if (setjmp(errors->jump)) return false;
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = out + stride * cinfo->output_scanline;
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) ERREXIT(cinfo, JERR_INPUT_EOF);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

base::Error Failure(const JpegErrors& errors) { return base::Error::New(std::string("jpeg: ") + errors.message); }

}  // namespace

base::Result<ImageInfo> JpegHeader(Bytes data) {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors;
  Prepare(&cinfo, &errors);
  const bool ok = Header(&cinfo, &errors, data);
  // The frame header is enough: a failure later in the tables belongs to
  // the full decode.
  ImageInfo info{Format::kJpeg, cinfo.image_width, cinfo.image_height};
  jpeg_destroy_decompress(&cinfo);
  if (info.width > 0 && info.height > 0) return info;
  if (ok) return base::Fail(base::Error::New("jpeg: invalid dimensions"));
  return base::Fail(Failure(errors));
}

base::Result<ImageInfo> JpegDecode(Bytes data) {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors;
  Prepare(&cinfo, &errors);
  bool ok = Header(&cinfo, &errors, data) && Start(&cinfo, &errors);
  ImageInfo info{Format::kJpeg, 0, 0};
  if (ok) {
    info.width = cinfo.output_width;
    info.height = cinfo.output_height;
    std::vector<JSAMPLE> row(std::size_t{cinfo.output_width} * cinfo.output_components);
    ok = Scanlines(&cinfo, &errors, row.data());
  }
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return base::Fail(Failure(errors));
  return info;
}

base::Result<Pixels> JpegPixels(Bytes data) {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors;
  Prepare(&cinfo, &errors);
  bool ok = Header(&cinfo, &errors, data);
  Pixels pixels;
  if (ok) {
    cinfo.out_color_space = JCS_EXT_RGBA;
    ok = Start(&cinfo, &errors);
  }
  if (ok) {
    pixels.width = cinfo.output_width;
    pixels.height = cinfo.output_height;
    const std::size_t stride = std::size_t{cinfo.output_width} * 4;
    pixels.rgba.resize(stride * cinfo.output_height);
    ok = AllScanlines(&cinfo, &errors, pixels.rgba.data(), stride);
  }
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return base::Fail(Failure(errors));
  return pixels;
}

}  // namespace wrenmoor::imagecheck::internal
