/*
 * Keeps exam papers as table rows per tenant: uploaded Word files are hashed, copied to a
 * temporary folder and to object storage, parsed under a reader slot, validated and inserted, one
 * row per parsed paper. Other calls list, edit, re-parse, publish or delete rows found by tenant
 * and id. Validation chooses between the statuses reviewing and degraded, and publishing needs a
 * new pass; after that the questions are frozen. Re-parsing tries the standard layout, then the
 * model, then the pattern-based parser. Refusals leave as HTTP exceptions, and a changed paper is
 * returned as read back from the table.
 */
#include "src/domains/hr/assessment/paper_bank.hpp"

#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "src/core/cancel.hpp"
#include "src/core/clean_name.hpp"
#include "src/core/digest.hpp"
#include "src/core/document_bounds.hpp"
#include "src/core/log.hpp"
#include "src/core/reader_process.hpp"
#include "src/core/regex.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/assessment/docx.hpp"
#include "src/domains/hr/assessment/llm_paper_parser.hpp"
#include "src/domains/hr/assessment/paper_parser.hpp"
#include "src/domains/hr/assessment/paper_text.hpp"
#include "src/domains/hr/assessment/paper_tree.hpp"
#include "src/domains/hr/assessment/standard_template.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/http/response.hpp"
#include "src/http/validate.hpp"
#include "src/storage/object_storage/storage.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::assessment {

namespace {

namespace fs = std::filesystem;
namespace oss = storage::object_storage;

auto paper_bank_log() { return core::logger("src.domains.hr.assessment.paper_bank"); }

constexpr const char* kPaperMissing = "试卷不存在";
constexpr const char* kPaperReparsePublished =
    "已发布试卷不可重新解析（题树已是答卷快照）。改题请重新上传为新版本。";

// The detail may be plain text or an object; publish_paper sends a whole validation report through
// it.
[[noreturn]] void paper_bank_refuse(int status, Json detail) {
  throw http::HttpException(status, std::move(detail));
}

// A fresh folder only this process user can read, removed with the object.
class PaperTempDir {
 public:
  PaperTempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // and holds the real folder name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "korvana-paper-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("无法创建临时目录");
    path_ = tmpl;
  }
  ~PaperTempDir() {
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    fs::remove_all(path_, ec);  // best effort: a leftover temp folder is harmless
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  PaperTempDir(const PaperTempDir&) = delete;
  PaperTempDir& operator=(const PaperTempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The client's file name cleaned (last segment, no control characters or
// NULs, shortened), never "." or ".." or empty.
std::string paper_bank_base_name(const std::string& name) {
  std::string base = utrim(core::clean_file_name(name));
  // A name of blanks alone is empty after trimming and becomes "upload".
  return base.empty() ? "upload" : base;
}

void paper_bank_write(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // A failed open leaves the stream in a failed state too, so this one test covers opening and
  // writing.
  if (!out) throw std::runtime_error("无法写入临时文件");
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, not
// an error.
std::string paper_bank_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The tenant is part of the condition, not just the id, for reads, updates and removals alike.
// Dropping it would let one tenant reach another tenant's paper by number.
storage::Where paper_bank_where(const std::string& tenant, int64_t pid) {
  return storage::Where().eq("tenant_id", tenant).eq("id", pid);
}

std::optional<Json> paper_bank_row(const std::string& tenant, int64_t pid) {
  return storage::select_one(promotion_paper_table(), paper_bank_where(tenant, pid));
}

// A paper of another tenant gives the same 404 as one that does not exist.
Json paper_bank_load(const std::string& tenant, int64_t pid) {
  auto row = paper_bank_row(tenant, pid);
  if (!row) paper_bank_refuse(404, kPaperMissing);
  return *row;
}

Json paper_bank_sections(const Json& row) {
  return storage::parse_json_list(row.value("sections_json", Json()));
}

// Wraps the stored columns in the tree shape that question_count and validate take.
Json paper_bank_tree(const Json& row) {
  return {{"total_score", row.value("total_score", Json())},
          {"sections", paper_bank_sections(row)}};
}

// The question count is not stored: it is worked out from the sections, so each row of a list has
// its sections JSON parsed even though the brief form leaves them out.
Json paper_bank_brief(const Json& row) {
  return {{"id", row["id"]},
          {"title", row.value("title", Json())},
          {"role", row.value("role", Json())},
          {"total_score", row.value("total_score", Json())},
          {"duration_min", row.value("duration_min", Json())},
          {"doc_kind", row.value("doc_kind", Json())},
          {"variant", row.value("variant", Json())},
          {"version", row.value("version", Json())},
          {"status", row.value("status", Json())},
          {"degrade_reason", row.value("degrade_reason", Json())},
          {"question_count", question_count(paper_bank_tree(row))},
          {"created_at", storage::iso_from_stored(row.value("created_at", Json()))},
          {"updated_at", storage::iso_from_stored(row.value("updated_at", Json()))}};
}

Json paper_bank_detail(const Json& row) {
  Json d = paper_bank_brief(row);
  d["sections"] = paper_bank_sections(row);
  d["source_doc_uri"] = row.value("source_doc_uri", Json());
  return d;
}

// The report's total as a stored integer; null for 0 or none.
Json paper_bank_total(const Json& report) {
  const Json t = report.value("total_score", Json());
  if (!t.is_number()) return nullptr;
  // The cast drops the fraction: 99.5 is stored as 99, and 0.5 becomes 0 and therefore null.
  const auto v = static_cast<int64_t>(t.get<double>());
  return v == 0 ? Json() : Json(v);
}

// Versions count uploads of the same bytes, separately for each variant. The first upload of a
// file with papers A and B stores both as version 1, and uploading it again stores both as version
// 2. Changed bytes have another hash and start at 1.
int64_t paper_bank_next_version(const std::string& tenant, const std::string& hash,
                                const Json& variant) {
  storage::Where w;
  w.eq("tenant_id", tenant).eq("source_hash", hash).eq("variant", variant);
  storage::SelectOptions o;
  o.columns = {"version"};
  o.order_by = "version DESC";
  o.limit = 1;
  auto top = storage::select_one(promotion_paper_table(), w, o);
  if (!top || !(*top)["version"].is_number_integer()) return 1;
  return (*top)["version"].get<int64_t>() + 1;
}

// Sum of full marks printed as the original did: an integer when every
// mark is an integer, else a float.
std::string paper_bank_sum_text(const Json& sections) {
  double sum = 0;
  bool floats = false;
  for (const Json& s : sections)
    if (s.is_object() && s.value("questions", Json()).is_array())
      for (const Json& q : s["questions"]) {
        // Questions that are not objects and marks that are not numbers are left out of the sum.
        const Json m = q.is_object() ? q.value("max_score", Json()) : Json();
        if (!m.is_number()) continue;
        floats = floats || m.is_number_float();
        sum += m.get<double>();
      }
  return floats ? core::format_float(sum) : number_text(sum);
}

// Null passes through for the caller to interpret. A float is refused even when it is whole, so
// 90.0 gets the 422 as well as "90".
Json paper_bank_checked_int(const Json& v, const char* name) {
  if (v.is_null()) return v;
  if (!v.is_number_integer())
    throw http::HttpException(422, Json::array({{{"loc", {"body", name}},
                                                 {"msg", "value is not a valid integer"},
                                                 {"type", "type_error.integer"}}}));
  return v;
}

// A paper whose text a pattern could not decide (PCRE2 gave up): the
// pattern is logged, the user reads that the layout was not recognised.
[[noreturn]] void paper_bank_refuse_unreadable(const core::RegexLimitError& e) {
  // The pattern goes to the log only; the user gets a general message.
  paper_bank_log()->warn("[promotion_parse] 试卷文本无法判定: {}", e.log_text());
  paper_bank_refuse(400, "docx 解析失败: 试卷格式无法识别");
}

// 400 naming the bound when a parsed paper holds too many questions.
void paper_bank_check_questions(const std::vector<Json>& papers) {
  // Exactly the maximum is accepted. Both callers run this before they write to the table, so a
  // refused upload stores no paper at all, even if only its second one is too large.
  for (const Json& p : papers)
    if (const int n = question_count(p); n > kPaperMaxQuestions)
      paper_bank_refuse(400, "docx 解析失败: 试卷题目超过上限 " +
                                 std::to_string(kPaperMaxQuestions) + " 题（解析出 " +
                                 std::to_string(n) + " 题）");
}

// Parsed papers of the source: (parser, papers). The file is read and
// parsed under a reader slot like an upload; the model's answer is waited
// for without one, and the slot is taken again for the fall-back (never
// two at once).
std::pair<std::string, std::vector<Json>> paper_bank_reparse_source(
    const fs::path& file, const evaluation::GradeChatFn& chat) {
  // Declared outside the block below because the text has to outlive the slot and the blocks,
  // which are both released at its closing brace.
  std::string text;
  {
    const core::ReaderSlot slot("paper");
    const auto blocks = read_blocks(slot, file);
    // A file in the standard layout is parsed directly and never reaches the model. The return
    // happens with the slot still held, as the parse needs it.
    if (looks_standard(blocks)) return {"standard", {parse_standard_blocks(blocks, file.stem())}};
    // The byte test that follows avoids counting characters: UTF-8 uses at most 4 bytes for one,
    // so more than 96000 bytes must be more than 24000 characters. A text below that size may
    // still be too long, and parse_text_with_llm cuts it then.
    text = llm_paper_text(file.filename().string(), blocks);
    // Only what is sent is kept while the model answers.
    if (text.size() > 4 * kLlmParseMaxChars) text = ucut(text, kLlmParseMaxChars);
  }
  // An empty result and an exception both lead to the fall-back. One such exception is the rubric
  // score that llm_parse_question cannot read.
  try {
    if (auto papers = parse_text_with_llm(std::move(text), "llm", kLlmParseMaxChars, chat);
        papers && !papers->empty())
      return {"llm", *papers};
  } catch (const std::exception& e) {
    paper_bank_log()->warn("[promotion_reparse] LLM 解析异常，回退正则解析: {}", e.what());
  }
  // The first slot is already released here. If no reader is free now, the error must travel up to
  // reparse_paper, which passes it on unchanged.
  const core::ReaderSlot slot("paper");
  return {"regex", parse_all(slot, {file})};
}

}  // namespace

// Joins missing entries first and then the mismatches into one line for the user. With missing
// ["题3"] and a paper mismatch of expected 100 and got 95, the result is "缺: 题3 | 分值不齐: 声明 100 分，实际
// Σ=95 分". An empty report gives an empty string, and the text is cut to 500 characters.
std::string human_degrade_reason(const Json& report) {
  std::vector<std::string> parts;
  const Json missing = report.value("missing", Json::array());
  if (missing.is_array() && !missing.empty()) {
    std::vector<std::string> texts;
    for (const Json& m : missing)
      texts.push_back(m.is_string() ? m.get<std::string>() : dump_http(m));
    parts.push_back("缺: " + core::join(texts, "；"));
  }
  for (const Json& m : report.value("mismatch", Json::array())) {
    const std::string scope = json_str(m, "scope");
    // A mismatch without "items" counts as 0 here; the "paper" scope does not use the count.
    const size_t n = m.value("items", Json::array()).size();
    if (scope == "objective_without_answer_key") {
      parts.push_back("客观/判断题缺答案键: " + std::to_string(n) + " 题");
    } else if (scope == "paper") {
      auto text = [](const Json& v) {
        return v.is_number_float() ? core::format_float(v.get<double>()) : dump_http(v);
      };
      parts.push_back("分值不齐: 声明 " + text(m["expected"]) + " 分，实际 Σ=" + text(m["got"]) +
                      " 分");
    } else if (scope == "questions_without_score") {
      parts.push_back("缺分值: " + std::to_string(n) + " 题");
    } else {
      // A scope not known here is shown as its stored JSON, so a kind added to the report later
      // still appears.
      parts.push_back("分值不齐: " + dump_stored(m));
    }
  }
  return ucut(core::join(parts, " | "), 500);
}

// Checks the files, stores and parses them, and inserts one row per paper found. A paper that
// fails validation is still kept, marked degraded, so that it can be corrected with update_paper.
Json upload_papers(const std::string& tenant, int64_t user_id,
                   const std::vector<UploadedPaperFile>& files) {
  if (files.empty() || files.size() > 2)
    paper_bank_refuse(400, "请上传 1~2 个 docx 文件（试题 + 答案，或题答合一）");
  std::vector<std::string> names;
  std::string all_bytes;
  for (const auto& f : files) {
    names.push_back(paper_bank_base_name(f.filename));
    if (f.data.empty()) paper_bank_refuse(400, "文件为空: " + names.back());
    // The hash covers both files joined in the order sent. The same two files in swapped order
    // give another hash and so their own version count.
    all_bytes += f.data;
  }
  const std::string hash = core::sha256_hex(all_bytes);

  // The copies are read again by the parser, so the folder has to live until parsing is over.
  PaperTempDir tmp;
  std::vector<fs::path> copies;
  Json uris = Json::array();
  bool all_stored = true;
  for (size_t i = 0; i < files.size(); ++i) {
    fs::path name = names[i];
    // The extension is added to the local copy alone: "paper" is parsed as "paper.docx", while the
    // stored object keeps the name "paper".
    if (!name.has_extension()) name += ".docx";
    // A folder for each file keeps two uploads with the same name from overwriting each other.
    const fs::path dir = tmp.path() / std::to_string(i);
    fs::create_directory(dir);
    copies.push_back(dir / name);
    paper_bank_write(copies.back(), files[i].data);
    std::optional<std::string> uri;
    try {
      // The object name joins the first 16 hash digits, the file's position from 1 and its name,
      // so equal names in one upload stay apart. Failure here does not stop the upload; it is
      // reported as oss_uploaded false, and a row left without any source address cannot be parsed
      // again later.
      uri = oss::upload(copies.back(), tenant,
                        hash.substr(0, 16) + "_" + std::to_string(i + 1) + "_" + names[i]);
    } catch (const std::exception& e) {
      paper_bank_log()->warn("[promotion_upload] 源文件上传失败: {}", e.what());
    }
    if (uri)
      uris.push_back(*uri);
    else
      all_stored = false;
  }

  std::vector<Json> papers;
  // Parsed under a reader slot like any document from outside: none free
  // in time is the route's 503, asked again later.
  {
    // Taken outside the try: inside it, the general clause would turn a busy reader into a 400, as
    // if the document were at fault.
    const core::ReaderSlot slot("paper");
    try {
      // The standard layout is tried first, and the pattern-based parser runs only when that
      // returns nothing.
      if (auto standard = parse_standard_files(slot, copies))
        papers = std::move(*standard);
      else
        papers = parse_all(slot, copies);
    } catch (const core::RegexLimitError& e) {
      // This clause must precede the general one, which would otherwise show the text of the limit
      // error to the user.
      paper_bank_refuse_unreadable(e);
    } catch (const std::exception& e) {
      paper_bank_refuse(400, std::string("docx 解析失败: ") + e.what());
    }
  }
  if (papers.empty()) paper_bank_refuse(400, "docx 未解析出任何试卷内容");
  paper_bank_check_questions(papers);

  Json results = Json::array();
  bool any_degraded = false;
  for (const Json& paper : papers) {
    auto [ok, report] = validate(paper);
    const Json variant = paper.value("variant", Json());
    // The title as it will be stored decides whether the next one stands in.
    std::string title = core::clean_name(json_str(paper, "title"));
    if (title.empty()) title = core::clean_name(names.front());
    if (title.empty()) title = "未命名试卷";
    // Papers from one file often share a title, so the variant is added when its letter is absent:
    // "财务岗试卷" with variant "B" becomes "财务岗试卷（B卷）". A title that already contains the letter
    // anywhere is left as it is.
    if (variant.is_string() && !contains(title, variant.get<std::string>()))
      title += "（" + variant.get<std::string>() + "卷）";
    const std::string status = ok ? "reviewing" : "degraded";
    any_degraded = any_degraded || !ok;
    const std::string reason = human_degrade_reason(report);
    const int64_t id =
        storage::insert(promotion_paper_table(),
                        {{"tenant_id", tenant},
                         {"title", title},
                         {"role", paper.value("role", Json())},
                         {"total_score", paper_bank_total(report)},
                         {"duration_min", paper.value("duration_min", Json())},
                         {"doc_kind", paper.value("doc_kind", Json())},
                         {"variant", variant},
                         {"version", paper_bank_next_version(tenant, hash, variant)},
                         {"status", status},
                         {"degrade_reason", ok ? Json() : Json(reason)},
                         {"source_doc_uri", uris.empty() ? Json() : uris[0]},
                         {"source_hash", hash},
                         {"sections_json", dump_stored(paper.value("sections", Json::array()))},
                         {"created_by", user_id}});
    // The paper is loaded again after the insert, so the reply shows the columns as stored,
    // including the times.
    results.push_back({{"variant", variant},
                       {"status", status},
                       {"degrade_reason", ok ? Json() : Json(reason)},
                       {"report", report},
                       {"paper", paper_bank_detail(paper_bank_load(tenant, id))}});
  }
  // The fields outside "results" repeat the first paper, while "status" is degraded if any paper
  // is. Reading results[0] relies on the refusal of an empty paper list above.
  return {{"ok", true},
          {"count", results.size()},
          {"status", any_degraded ? "degraded" : "reviewing"},
          {"results", results},
          {"oss_uploaded", all_stored},
          {"report", results[0]["report"]},
          {"degrade_reason", results[0]["degrade_reason"]},
          {"paper", results[0]["paper"]}};
}

Json list_papers(const std::string& tenant, const std::optional<std::string>& status) {
  storage::Where w;
  w.eq("tenant_id", tenant);
  if (status) w.eq("status", *status);
  storage::SelectOptions o;
  // The id breaks ties between rows updated at the same time, such as the two papers of one
  // upload, and keeps their order stable.
  o.order_by = "updated_at DESC, id DESC";
  Json papers = Json::array();
  for (const Json& row : storage::select(promotion_paper_table(), w, o))
    papers.push_back(paper_bank_brief(row));
  return {{"ok", true}, {"papers", papers}};
}

Json get_paper(const std::string& tenant, int64_t pid) {
  return {{"ok", true}, {"paper", paper_bank_detail(paper_bank_load(tenant, pid))}};
}

// Gathers the changes in one object, validates the paper as it would look afterwards and writes
// once. A refusal along the way therefore leaves the row untouched. A missing or null field means
// "leave as it is".
Json update_paper(const std::string& tenant, int64_t pid, const Json& body) {
  const Json row = paper_bank_load(tenant, pid);
  const bool published = json_str(row, "status") == "published";
  const Json sections = body.value("sections", Json());
  // Only the sections are frozen by publishing; title, role, duration and total still go through
  // the checks below.
  if (published && !sections.is_null())
    paper_bank_refuse(
        409,
        "已发布试卷的题目内容不可改（场次/答卷按本卷快照绑定）。如需改题请重新上传为新版本；"
        "时长/标题等可直接改。");
  Json changes = Json::object();
  // Judged as stored: a title of only invisible characters is no title.
  for (const char* key : {"title", "role"})
    if (body.contains(key) && !body[key].is_null())
      changes[key] = core::clean_name(body[key].get<std::string>());
  // Only the title must have something left after cleaning; an empty role is stored as such.
  if (changes.contains("title") && changes["title"].get_ref<const std::string&>().empty())
    throw http::validation_error(Json::array({"body", "title"}),
                                 "ensure this value has at least 1 characters",
                                 "value_error.any_str.min_length");
  if (body.contains("duration_min") && !body["duration_min"].is_null())
    changes["duration_min"] = paper_bank_checked_int(body["duration_min"], "duration_min");
  if (!sections.is_null() &&
      question_count(Json{{"sections", sections}}) > kPaperMaxQuestions)
    throw http::validation_error(
        Json::array({"body", "sections"}),
        "ensure the paper has at most " + std::to_string(kPaperMaxQuestions) + " questions",
        "value_error.list.max_items");
  // The total is checked against the sections of this request when there are some, else against
  // the stored ones, so marks and total can be changed together.
  const Json tree_sections = sections.is_null() ? paper_bank_sections(row) : sections;
  if (!sections.is_null()) changes["sections_json"] = dump_stored(sections);
  Json total = row.value("total_score", Json());
  if (body.contains("total_score") && !body["total_score"].is_null()) {
    const Json sent = paper_bank_checked_int(body["total_score"], "total_score");
    const double sum = sum_question_scores(Json{{"sections", tree_sections}});
    // A sum of 0 means that no marks are set, and any total is then accepted. The margin of 0.01
    // absorbs rounding when fractional marks are added. With marks adding up to 100, a total of
    // 120 is refused with 409.
    if (sum != 0 && std::fabs(sum - sent.get<double>()) > 0.01)
      paper_bank_refuse(409, "总分须等于各题满分之和(Σ=" + paper_bank_sum_text(tree_sections) +
                                 ")，不能单独改成 " + dump_http(sent) + "；要改满分请改题分。");
    changes["total_score"] = sent;
    total = sent;
  }
  // Runs even when neither marks nor total were sent, because the report is part of the reply.
  auto [ok, report] = validate(Json{{"total_score", total}, {"sections", tree_sections}});
  // A published paper keeps its status whatever the validation says; the result is then visible
  // only in the returned report.
  if (!published) {
    changes["status"] = ok ? "reviewing" : "degraded";
    if (ok) {
      changes["degrade_reason"] = nullptr;
    } else {
      // Mismatches take precedence and missing entries are used when there are none. The reason is
      // stored here as JSON, not as the sentences that human_degrade_reason writes.
      const Json& list = report["mismatch"].empty() ? report["missing"] : report["mismatch"];
      changes["degrade_reason"] = ucut(dump_stored(list), 500);
    }
  }
  storage::update(promotion_paper_table(), changes, paper_bank_where(tenant, pid));
  const Json fresh = paper_bank_load(tenant, pid);
  return {{"ok", true},
          {"status", fresh.value("status", Json())},
          {"report", report},
          {"paper", paper_bank_detail(fresh)}};
}

// Replaces the sections of an unpublished paper with a new parse of its stored source file. Cheap
// refusals come first, then the download, the parse and a second look at the row before the
// update.
Json reparse_paper(const std::string& tenant, int64_t pid, const evaluation::GradeChatFn& chat) {
  const Json row = paper_bank_load(tenant, pid);
  if (json_str(row, "status") == "published") paper_bank_refuse(409, kPaperReparsePublished);
  const std::string uri = json_str(row, "source_doc_uri");
  if (uri.empty()) paper_bank_refuse(400, "本卷没有源文件，无法重新解析（请重新上传 docx）");

  PaperTempDir tmp;
  // The fixed name gives the parser a .docx file whatever the stored address looks like; it is
  // also the file name the model sees.
  const fs::path file = tmp.path() / "source.docx";
  bool fetched = false;
  try {
    // A reported success without a regular file on disk counts as a failed download.
    fetched = oss::download(uri, file, tenant) && fs::is_regular_file(file);
  } catch (const std::exception& e) {
    paper_bank_log()->warn("[promotion_reparse] 源文件下载失败: {}", e.what());
  }
  if (!fetched) paper_bank_refuse(400, "源文件下载失败，无法重新解析");

  std::string parser;
  std::vector<Json> papers;
  try {
    std::tie(parser, papers) = paper_bank_reparse_source(file, chat);
  } catch (const core::Overloaded&) {
    throw;  // no reader free: the route's 503, asked again later
  } catch (const core::RegexLimitError& e) {
    paper_bank_refuse_unreadable(e);
  } catch (const std::exception& e) {
    // Reached by parse errors other than the two kinds caught above. A model failure does not
    // arrive here, since it has already led to the fall-back.
    paper_bank_refuse(400, std::string("docx 解析失败: ") + e.what());
  }
  if (papers.empty()) paper_bank_refuse(400, "重新解析未得到任何题目");
  paper_bank_check_questions(papers);

  // The row may have changed while the parser ran.
  const Json now = paper_bank_load(tenant, pid);
  // Waiting for the model leaves time for the paper to be published, so the check from the start
  // is repeated on the new row and the parse result is dropped if it fails.
  if (json_str(now, "status") == "published") paper_bank_refuse(409, kPaperReparsePublished);
  const Json variant = now.value("variant", Json());
  // A source may hold several papers while this row stands for one. A row with variant "B" takes
  // the parsed paper marked "B"; without a variant, or without a match, the first paper is taken.
  const Json* chosen = &papers.front();
  for (const Json& p : papers)
    if (!variant.is_null() && p.value("variant", Json()) == variant) {
      chosen = &p;
      break;
    }
  // Validation judges the newly parsed paper with its own total, not the total in the row.
  auto [ok, report] = validate(*chosen);
  Json changes = {{"sections_json", dump_stored(chosen->value("sections", Json::array()))},
                  {"status", ok ? "reviewing" : "degraded"},
                  {"degrade_reason", ok ? Json() : Json(human_degrade_reason(report))}};
  const Json role = chosen->value("role", Json());
  // Role and total are overwritten only when the new parse found them, so values entered by hand
  // are not erased by a parse without them. Title, duration, variant and version are not changed
  // at all.
  if (role.is_string() && !role.get<std::string>().empty()) changes["role"] = role;
  const Json declared = chosen->value("total_score", Json());
  if (declared.is_number() && declared.get<double>() != 0)
    changes["total_score"] = static_cast<int64_t>(declared.get<double>());
  storage::update(promotion_paper_table(), changes, paper_bank_where(tenant, pid));
  const Json fresh = paper_bank_load(tenant, pid);
  return {{"ok", true},
          {"status", fresh.value("status", Json())},
          {"parser", parser},
          {"report", report},
          {"paper", paper_bank_detail(fresh)}};
}

// Validates the stored tree again instead of relying on the status column. A failure answers 400
// with the full report and leaves the row unchanged.
Json publish_paper(const std::string& tenant, int64_t pid) {
  const Json row = paper_bank_load(tenant, pid);
  auto [ok, report] = validate(paper_bank_tree(row));
  if (!ok)
    paper_bank_refuse(400, {{"status", "degraded"},
                            {"degrade_reason", "分值未对齐 / 题目缺失，发布前请在校对页修订"},
                            {"report", report}});
  storage::update(promotion_paper_table(), {{"status", "published"}},
                  paper_bank_where(tenant, pid));
  return {{"ok", true},
          {"status", "published"},
          {"paper", paper_bank_brief(paper_bank_load(tenant, pid))}};
}

Json delete_paper(const std::string& tenant, int64_t pid) {
  // The row itself is not needed; the call is there for its 404.
  paper_bank_load(tenant, pid);
  const int64_t n = storage::count(exam_session_table(),
                                   storage::Where().eq("tenant_id", tenant).eq("paper_id", pid));
  // Sessions refer to the paper by id, so removing it while one exists would leave that session
  // pointing at nothing.
  if (n > 0)
    paper_bank_refuse(
        409, "该试卷已被 " + std::to_string(n) + " 个测评场次引用，不能删除（先关闭相关场次）");
  storage::remove(promotion_paper_table(), paper_bank_where(tenant, pid));
  return {{"ok", true}};
}

std::string blank_template_bytes() {
  PaperTempDir tmp;
  // The builder returns the path it wrote, and the bytes are read into the result before tmp is
  // destroyed and the folder goes with it.
  return paper_bank_read(build_blank_template(tmp.path() / kBlankTemplateName));
}

}  // namespace korvana::domains::hr::assessment
