// The shipped question banks: every stored CRT item has its picture and a
// key among its options, and every MBTI item scores the letters of its scale.
#include <filesystem>

#include "tests/domains/exam/exam_fixture.hpp"

namespace korvana::domains::exam {
namespace {

using korvana::testing::ExamDbTest;

class ShippedBankTest : public ExamDbTest {};

TEST_F(ShippedBankTest, ItemsAreCompleteAndConsistent) {
  namespace fs = std::filesystem;
  const fs::path webapp = fs::path(KORVANA_SOURCE_ROOT) / "webapp";
  const auto crt = storage::select(hr::crt_question_table());
  ASSERT_EQ(crt.size(), 72u);
  for (const Json& q : crt) {
    SCOPED_TRACE(json_str(q, "code"));
    const std::string path = json_str(q, "image_path");
    ASSERT_EQ(path.rfind("/static/", 0), 0u);
    EXPECT_GT(fs::file_size(webapp / path.substr(1)), 1000u);
    EXPECT_GE(json_int(q, "correct_answer"), 1);
    EXPECT_LE(json_int(q, "correct_answer"), json_int(q, "options_count"));
  }

  const auto mbti = storage::select(hr::mbti_question_table());
  ASSERT_EQ(mbti.size(), 90u);
  std::map<std::string, int> per_scale;
  for (const Json& q : mbti) {
    SCOPED_TRACE(q.dump());
    const std::string dim = json_str(q, "dimension");
    const std::string a = json_str(q, "a_side"), b = json_str(q, "b_side");
    ++per_scale[dim];
    ASSERT_EQ(dim.size(), 2u);
    EXPECT_TRUE((a == dim.substr(0, 1) && b == dim.substr(1)) ||
                (a == dim.substr(1) && b == dim.substr(0, 1)));
    EXPECT_FALSE(json_str(q, "option_a").empty());
    EXPECT_FALSE(json_str(q, "option_b").empty());
  }
  // The 127-item test takes ten items of each scale and eight of each interest type.
  for (const char* dim : {"EI", "SN", "TF", "JP"}) EXPECT_GE(per_scale[dim], 10) << dim;

  std::map<std::string, int> per_type;
  for (const Json& q : storage::select(hr::holland_question_table()))
    ++per_type[json_str(q, "holland_type")];
  EXPECT_EQ(per_type, (std::map<std::string, int>{
                          {"A", 15}, {"C", 15}, {"E", 15}, {"I", 15}, {"R", 15}, {"S", 15}}));
}

}  // namespace
}  // namespace korvana::domains::exam
