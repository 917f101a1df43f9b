// Loading libcurl on demand: a missing or broken library is an error value,
// never a crash; the real one yields a complete table.
#include "net/curl_api.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orbika::net {
namespace {

TEST(CurlApiTest, BrokenOrMissingLibraryIsAnError) {
  orbika::testing::TempDir dir;
  orbika::testing::WriteFile(dir / "libcurl.so.4", "not a shared object");
  for (const std::string& file : {dir / "libcurl.so.4", dir / "absent.so"}) {
    auto api = OpenCurlLibrary(file.c_str());
    ASSERT_FALSE(api.ok()) << file;
    EXPECT_EQ(api.error().message().rfind("cannot load libcurl: ", 0), 0u) << api.error().message();
  }
  // A real library without curl's functions.
  auto wrong = OpenCurlLibrary("libz.so.1");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message().rfind("cannot load libcurl: ", 0), 0u) << wrong.error().message();
}

TEST(CurlApiTest, SystemLibraryGivesEveryFunction) {
  auto api = LoadCurl();
  ASSERT_TRUE(api.ok()) << api.error().message();
  const CurlApi& t = **api;
  for (const void* fn : {(const void*)t.global_init, (const void*)t.easy_init, (const void*)t.easy_setopt,
                         (const void*)t.multi_poll, (const void*)t.slist_free_all, (const void*)t.multi_info_read}) {
    EXPECT_NE(fn, nullptr);
  }
  EXPECT_EQ(*LoadCurl(), *api) << "loaded once per process";
}

}  // namespace
}  // namespace orbika::net
