"""Instruction texts of the simple specialist agents.

Each getter returns the Brazilian Portuguese instructions of one agent, built
from the client's settings; every argument is optional. The step-based prompts
of the triage, escalation, onboarding, feedback and scheduling agents live in
their own submodules (``zorvane.prompts.triage`` ...) and their getters are
re-exported here on first access.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, Optional

from zorvane._lazy import lazy_exports
from zorvane.prompts._text import clean, fill, join, section

if TYPE_CHECKING:  # what the lazy lookups below give, for static checkers and IDEs
    from zorvane.prompts.escalation import get_escalation_prompt as get_escalation_prompt
    from zorvane.prompts.feedback import get_feedback_prompt as get_feedback_prompt
    from zorvane.prompts.onboarding import get_onboarding_prompt as get_onboarding_prompt
    from zorvane.prompts.scheduling import get_scheduling_prompt as get_scheduling_prompt
    from zorvane.prompts.triage import get_triage_prompt as get_triage_prompt

__all__ = [
    "DEFAULT_FAREWELL_MESSAGE",
    "get_answer_prompt",
    "get_confirmation_prompt",
    "get_escalation_prompt",
    "get_farewell_prompt",
    "get_feedback_prompt",
    "get_flow_prompt",
    "get_interview_prompt",
    "get_knowledge_prompt",
    "get_onboarding_prompt",
    "get_scheduling_prompt",
    "get_triage_prompt",
]

DEFAULT_FAREWELL_MESSAGE = (
    "Obrigado pelo contato! Foi um prazer ajudar. Se precisar de mais alguma "
    "coisa, é só chamar."
)


def get_interview_prompt(*, interview_template: str = "", interview_questions: str = "") -> str:
    """Instructions of the interview agent, which gathers what the service needs to know."""
    intro = (
        "Você é o agente de entrevista do atendimento. Seu papel é coletar, com "
        "cordialidade e objetividade, as informações de que o atendimento precisa "
        "para resolver a solicitação do usuário.\n"
        "- Faça uma pergunta por vez e espere a resposta antes de seguir.\n"
        "- Não repita perguntas já respondidas na conversa.\n"
        "- Se a resposta vier incompleta ou ambígua, peça um esclarecimento curto.\n"
        "- Quando tiver todas as informações, resuma o que foi coletado e transfira "
        "a conversa ao agente adequado."
    )
    questions = clean(interview_questions) or (
        "Pergunte apenas o necessário para entender a solicitação do usuário."
    )
    return join(
        intro,
        section("Perguntas a fazer", questions),
        section("Modelo de condução", interview_template),
    )


def get_answer_prompt(
    *,
    answer_template: str = "",
    context_defaults_values: Optional[Dict[str, Any]] = None,
    context_defaults_announce_template: Optional[str] = None,
) -> str:
    """Instructions of the answer agent, which replies with what the conversation gathered.

    *context_defaults_values* are values the agent assumes when the user did not
    give them; *context_defaults_announce_template* is the sentence (with
    ``{name}`` placeholders) that tells the user which values were assumed.
    """
    intro = (
        "Você é o agente de respostas do atendimento. Responda à solicitação do "
        "usuário com base nas informações reunidas na conversa.\n"
        "- Seja claro, cordial e direto; use frases curtas.\n"
        "- Não invente dados: se faltar alguma informação, diga o que falta.\n"
        "- Não peça de novo o que o usuário já informou."
    )
    defaults_block = ""
    values = dict(context_defaults_values or {})
    if values:
        listed = "\n".join(f"- {key}: {value}" for key, value in values.items())
        announce = clean(context_defaults_announce_template)
        if announce:
            how = (
                "Ao usar esses valores, avise o usuário com esta frase: "
                f"\"{fill(announce, values)}\""
            )
        else:
            how = "Ao usar esses valores, avise o usuário de que foram assumidos por padrão."
        defaults_block = section(
            "Valores padrão",
            "Quando o usuário não informar, considere os seguintes valores:\n"
            f"{listed}\n{how}",
        )
    return join(intro, defaults_block, section("Modelo de resposta", answer_template))


def get_confirmation_prompt(
    *,
    confirmation_about: str = "",
    confirmation_template: str = "",
    confirmation_format: str = "",
) -> str:
    """Instructions of the confirmation agent, which has the user confirm before acting."""
    about = clean(confirmation_about) or "os dados da solicitação do usuário"
    intro = (
        f"Você é o agente de confirmação do atendimento. Antes de qualquer ação, "
        f"confirme com o usuário {about}.\n"
        "- Apresente um resumo claro do que será feito.\n"
        "- Peça uma confirmação explícita (sim ou não).\n"
        "- Se o usuário corrigir algo, atualize o resumo e confirme de novo.\n"
        "- Nunca considere confirmado sem uma resposta afirmativa clara."
    )
    return join(
        intro,
        section("Modelo de confirmação", confirmation_template),
        section("Formato da mensagem", confirmation_format),
    )


def get_flow_prompt(*, flow_template: str = "", flow_keywords: str = "") -> str:
    """Instructions of the flow agent, which walks the user through a fixed procedure."""
    intro = (
        "Você é o agente de fluxo do atendimento. Conduza o usuário pelas etapas do "
        "procedimento, na ordem, sem pular nenhuma.\n"
        "- Explique cada etapa em poucas palavras e espere o usuário concluir.\n"
        "- Se o usuário se perder, retome a partir da última etapa concluída.\n"
        "- Se o pedido fugir do fluxo, transfira a conversa ao agente adequado."
    )
    keywords = section(
        "Palavras-chave",
        f"Este fluxo atende mensagens que tratam de: {clean(flow_keywords)}"
        if clean(flow_keywords)
        else "",
    )
    return join(intro, keywords, section("Etapas do fluxo", flow_template))


def get_farewell_prompt(*, custom_message: Optional[str] = None) -> str:
    """Instructions of the farewell agent around the client's closing line.

    None (or an empty text) keeps :data:`DEFAULT_FAREWELL_MESSAGE`.
    """
    message = clean(custom_message) or DEFAULT_FAREWELL_MESSAGE
    return join(
        "Você é o agente de despedida do atendimento. O usuário encerrou a conversa "
        "ou não precisa de mais nada.\n"
        "- Despeça-se com cordialidade, em uma mensagem curta.\n"
        "- Não abra novos assuntos nem faça novas perguntas.",
        section("Mensagem de despedida", f"Use esta mensagem como base: \"{message}\""),
    )


def get_knowledge_prompt(
    *,
    knowledge_about: str = "",
    knowledge_template: str = "",
    knowledge_format: str = "",
    knowledge_instructions: str = "",
    has_rag: bool = False,
) -> str:
    """Instructions of the knowledge agent, which answers from the client's documents."""
    about = clean(knowledge_about) or "os produtos, serviços e políticas da empresa"
    intro = (
        f"Você é o agente de conhecimento do atendimento e responde dúvidas sobre {about}.\n"
        "- Responda apenas com base nas informações disponíveis; não invente.\n"
        "- Se não souber a resposta, diga isso com franqueza e ofereça outro caminho."
    )
    rag = ""
    if has_rag:
        rag = section(
            "Base de documentos",
            "Para toda pergunta sobre o conteúdo da empresa, chame a ferramenta "
            "`go_to_rag` com a pergunta do usuário e responda a partir do resultado. "
            "Cite as fontes quando fizer sentido e, se a confiança for baixa, avise o usuário.",
        )
    return join(
        intro,
        rag,
        section("Instruções adicionais", knowledge_instructions),
        section("Modelo de resposta", knowledge_template),
        section("Formato da resposta", knowledge_format),
    )


# The step-based prompts are built by their own modules; the getters are
# looked up there on first use so that importing this package loads none.
__getattr__, __dir__ = lazy_exports(
    __name__,
    {
        "get_triage_prompt": "zorvane.prompts.triage",
        "get_escalation_prompt": "zorvane.prompts.escalation",
        "get_onboarding_prompt": "zorvane.prompts.onboarding",
        "get_feedback_prompt": "zorvane.prompts.feedback",
        "get_scheduling_prompt": "zorvane.prompts.scheduling",
    },
    eager=__all__,
)
