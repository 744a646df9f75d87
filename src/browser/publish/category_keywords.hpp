// The job form fields whose options the site decides: the job category
// (chosen only on an exact match of the site's own option; without one a
// person decides), payment walls, and the job keywords in one of the site's
// three keyword dialogs (skill tags, the cascading recruitment-preference
// questionnaire, free input). An LLM may only propose category search terms.
//
// The category step never throws for page failures ("fail"); the keyword
// popup probe and the dialog scripts of the keyword step do throw, and the
// publisher lets that reach its caller.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "src/browser/publish/form_fields.hpp"
#include "src/browser/publish/publish_rules.hpp"
#include "src/core/json.hpp"

namespace korvana::browser::publish {

// One JSON-mode LLM completion (temperature 0) with the given token limit;
// throws on failure. The default calls the chat client.
using PublishChatFn = std::function<std::string(const Json& messages, int max_tokens)>;
PublishChatFn default_publish_chat();

// Up to four search terms from the LLM; empty on any failure.
std::vector<std::string> llm_category_terms(const PublishChatFn& chat, const std::string& title,
                                            const std::string& description);

void dismiss_name_suggest(const FormScope& f);
void close_category_dialog(const FormScope& f);
// "ok", "no_match" or "fail".
std::string fill_job_category(const FormScope& f, const std::string& title, const std::string& hint,
                              const std::string& description, const PublishChatFn& chat);

PublishResult category_paywall_result(const std::vector<std::string>& errors);
// A visible payment wall in the main document; false when the probe fails.
bool detect_paywall(const FormScope& f);
// "paywall", "skill", "questionnaire", "input" or "none"; throws when the
// probe script fails.
std::string detect_keyword_popup(const FormScope& f);
// Tags in the keyword row; -1 when unknown.
int keyword_filled(const FormScope& f);
// "ok" or "fail". Every group answered with its first item for want of a
// keyword match adds an entry to `defaulted` (when given).
std::string answer_recruitment_questionnaire(const FormScope& f, const std::vector<std::string>& keywords,
                                             std::vector<std::string>* defaulted = nullptr);
void dump_recruitment_preferences(const FormScope& f);
// "ok", "paywall" or "fail". Choices made without a keyword match (skill
// items filled up to three, questionnaire defaults) add entries to `defaulted`.
std::string fill_recruitment_preferences(const FormScope& f, const std::vector<std::string>& keywords,
                                         std::vector<std::string>* defaulted = nullptr);

}  // namespace korvana::browser::publish
