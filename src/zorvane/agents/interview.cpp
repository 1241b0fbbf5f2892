// Factory of the interview agent, the specialist that gathers what the service
// needs to know through questions chosen by the identified topic.
#include "core/core.hpp"
#include "core/factory.hpp"

namespace zorvane::agents::interview {
namespace {
using core::Check;

// Declares the interview factory as a table that define() passes to the shared thin-factory code,
// with the module macro pointing at define(). The tools entry sits between handoffs and guardrails
// in the name list, the parameter rows and the docstring; keep the three in step when adding a
// parameter. The compiler joins adjacent literals, so the two description pieces end in a newline
// plus 3 + 5 = 8 spaces, matching the 8 that open the text. The docstring macros join in the same
// way.
const core::ThinFactory kInterview{
    "Interview Agent for Zorvane.",
    "InterviewAgent",
    "zorvane.prompts",
    "get_interview_prompt",
    {"interview_template", "interview_questions"},
    {"handoffs", "tools", "guardrails", "style_instructions", "single_reply", "model"},
    // The indentation is part of the description the triage agent's model reads.
    "\n        Um agente de entrevista que pode entrevistar o usuário para obter informações relevantes.\n   "
    "     ",
    {"create_interview_agent",
     {{"interview_template", Check::Str, "str", "''"},
      {"interview_questions", Check::Str, "str", "''"},
      {"handoffs", Check::OptList, "Optional[List[Any]]", "None"},
      {"tools", Check::OptList, "Optional[List[Any]]", "None"},
      {"guardrails", Check::OptList, "Optional[List['GuardrailCallable']]", "None"},
      {"name", Check::Str, "str", "'Interview Agent'"},
      {"custom_instructions", Check::OptStr, "Optional[str]", "None"},
      {"style_instructions", Check::Str, "str", "''"},
      {"single_reply", Check::Bool, "bool", "False"},
      {"model", Check::OptStr, "Optional[str]", "None"}},
     "InterviewAgent",
     "Create the interview agent.\n\n"
     "The interview agent collects information from the user through structured\n"
     "questions chosen by the identified topic.\n\n"
     "Args:\n"
     "    interview_template: Template with the topic routing information.\n"
     "    interview_questions: The configured interview questions.\n" ZORVANE_FACTORY_DOC_HANDOFFS
     "    tools: Tools available to the agent.\n" ZORVANE_FACTORY_DOC_GUARDRAILS_TO_CUSTOM
         ZORVANE_FACTORY_DOC_STYLE ZORVANE_FACTORY_DOC_SINGLE_REPLY ZORVANE_FACTORY_DOC_MODEL_RETURNS(
             "interview")}};

}  // namespace

// Only binds the table to the module it is given; kInterview is const, so calls here leave it
// unchanged.
void define(core::Module& m) {
    core::define_thin_factory(m, kInterview);
}

}  // namespace zorvane::agents::interview

// The first argument is a bare token, not a string, and the second is qualified because this line
// is outside the namespace.
ZORVANE_MODULE(interview, zorvane::agents::interview::define)
