"""Every operation and class of the package publishes its declared types as
texts, exactly as a Python module with postponed evaluation of annotations
(``from __future__ import annotations``) shows them; typing.get_type_hints
resolves them in the module's namespace, except names bound for type
checking only, which fail as they do in Python."""

import dataclasses
import importlib
import inspect
import sys
import types
import typing
from types import SimpleNamespace

import pydantic
import pytest

# module -> qualified name -> the __annotations__ it publishes
DECLARED = {
    'zorvane.utils.hoplimit': {
        'get_default_hoplimit': {'return': 'int'},
    },
    'zorvane.optim._modelid': {
        'compose_lm_model_string': {'provider': 'str', 'model': 'str', 'azure_deployment': 'Optional[str]', 'return': 'str'},
    },
    'zorvane.utils.journal': {
        'JSONFormatter.format': {'record': 'logging.LogRecord', 'return': 'str'},
        'configure_logging': {'return': 'None'},
    },
    'zorvane.prompts.onboarding': {
        'OnboardingField': {'name': 'str', 'prompt': 'str', 'priority': 'int'},
        'OnboardingPromptBuilder': {'required_fields': 'List[OnboardingField]'},
        'OnboardingPromptBuilder.build': {'return': 'str'},
        'get_onboarding_prompt': {'required_fields': 'Optional[List[OnboardingField]]', 'return': 'str'},
    },
    'zorvane.agents._factory': {
        '_apply_dialect_to_instructions': {'instructions': 'str', 'model_override': 'Optional[str]', 'return': 'str'},
        '_try_optim_cache': {'instructions': 'str', 'model': 'str', 'provider': 'str', 'mode': 'str', 'return': 'Optional[str]'},
        '_build_agent': {'name': 'str', 'instructions': 'str', 'handoff_description': 'str', 'handoffs': 'Optional[List[Any]]', 'tools': 'Optional[List[Any]]', 'guardrails': 'Optional[List[Any]]', 'style_instructions': 'str', 'single_reply': 'bool', 'model': 'Optional[str]', 'return': 'Agent[ContextNote]'},
        'set_agent_instructions': {'instructions': 'str', 'return': 'None'},
    },
    'zorvane.prompts.feedback': {
        'FeedbackPromptBuilder': {'ticket_types': 'Optional[List[str]]', 'protocol_prefix': 'str', 'brand_name': 'str', 'sla_message': 'str'},
        'FeedbackPromptBuilder.build': {'return': 'str'},
        'get_feedback_prompt': {'ticket_types': 'Optional[List[str]]', 'protocol_prefix': 'str', 'brand_name': 'str', 'sla_message': 'str', 'return': 'str'},
    },
    'zorvane.prompts.dialect.transforms': {
        'apply_dialect': {'text': 'str', 'dialect': 'Optional[str]', 'return': 'str'},
        'apply_claude': {'text': 'str', 'return': 'str'},
        'apply_gemini': {'text': 'str', 'return': 'str'},
        'apply_grok': {'text': 'str', 'return': 'str'},
        'apply_llama': {'text': 'str', 'return': 'str'},
        '_normalize_blanks': {'text': 'str', 'return': 'str'},
        '_detect_language': {'text': 'str', 'return': 'str'},
    },
    'zorvane.prompts.triage': {
        'get_triage_prompt': {'keywords_text': 'str', 'custom_intro': 'Optional[str]', 'return': 'str'},
    },
    'zorvane.prompts.escalation': {
        'EscalationPromptBuilder': {'escalation_triggers': 'str', 'escalation_channels': 'str'},
        'EscalationPromptBuilder.build': {'return': 'str'},
        'get_escalation_prompt': {'escalation_triggers': 'str', 'escalation_channels': 'str', 'return': 'str'},
    },
    'zorvane.prompts.scheduling': {
        'SchedulingPromptBuilder': {'scheduling_about': 'str', 'scheduling_template': 'str', 'scheduling_format': 'str', 'disabled_actions': 'Sequence[str]', 'locations': 'Sequence[Mapping[str, Any]]'},
        'SchedulingPromptBuilder.build': {'return': 'str'},
        '_build_restrictions_block': {'disabled': 'Sequence[str]', 'return': 'str'},
        '_location_field': {'entry': 'Union[Location, LocationDict, Mapping[str, Any], Any]', 'key': 'str', 'return': 'str'},
        '_build_locations_block': {'locations': 'Iterable[Union[Location, LocationDict, Mapping[str, Any]]]', 'return': 'str'},
        'get_scheduling_prompt': {'scheduling_about': 'str', 'scheduling_template': 'str', 'scheduling_format': 'str', 'disabled_actions': 'Sequence[str]', 'locations': 'Sequence[Union[Location, LocationDict, Mapping[str, Any]]]', 'return': 'str'},
    },
    'zorvane.agents.interview': {
        'create_interview_agent': {'interview_template': 'str', 'interview_questions': 'str', 'handoffs': 'Optional[List[Any]]', 'tools': 'Optional[List[Any]]', 'guardrails': "Optional[List['GuardrailCallable']]", 'name': 'str', 'custom_instructions': 'Optional[str]', 'style_instructions': 'str', 'single_reply': 'bool', 'model': 'Optional[str]', 'return': 'InterviewAgent'},
    },
    'zorvane.agents.answer': {
        'create_answer_agent': {'answer_template': 'str', 'handoffs': 'Optional[List[Any]]', 'guardrails': "Optional[List['GuardrailCallable']]", 'name': 'str', 'custom_instructions': 'Optional[str]', 'context_defaults_values': 'Optional[Dict[str, Any]]', 'context_defaults_announce_template': 'Optional[str]', 'style_instructions': 'str', 'single_reply': 'bool', 'model': 'Optional[str]', 'return': 'AnswerAgent'},
    },
    'zorvane.agents.confirmation': {
        'create_confirmation_agent': {'confirmation_about': 'str', 'confirmation_template': 'str', 'confirmation_format': 'str', 'handoffs': 'Optional[List[Any]]', 'guardrails': "Optional[List['GuardrailCallable']]", 'name': 'str', 'custom_instructions': 'Optional[str]', 'style_instructions': 'str', 'single_reply': 'bool', 'model': 'Optional[str]', 'return': 'ConfirmationAgent'},
    },
    'zorvane.agents.flow': {
        'create_flow_agent': {'flow_template': 'str', 'flow_keywords': 'str', 'handoffs': 'Optional[List[Any]]', 'guardrails': "Optional[List['GuardrailCallable']]", 'name': 'str', 'custom_instructions': 'Optional[str]', 'style_instructions': 'str', 'single_reply': 'bool', 'model': 'Optional[str]', 'return': 'FlowAgent'},
    },
    'zorvane.agents.farewell': {
        'create_farewell_agent': {'custom_message': 'Optional[str]', 'handoffs': 'Optional[List[Any]]', 'guardrails': "Optional[List['GuardrailCallable']]", 'name': 'str', 'custom_instructions': 'Optional[str]', 'style_instructions': 'str', 'model': 'Optional[str]', 'return': 'FarewellAgent'},
    },
    'zorvane.agents.usage': {
        'create_usage_agent': {'handoffs': 'Optional[List[Any]]', 'guardrails': "Optional[List['GuardrailCallable']]", 'name': 'str', 'custom_instructions': 'Optional[str]', 'usage_description': 'str', 'contact_channels_text': 'str', 'faq_text': 'str', 'how_to_order': 'str', 'system_context': 'str', 'yaml_instructions': 'str', 'style_instructions': 'str', 'single_reply': 'bool', 'model': 'Optional[str]', 'return': 'UsageAgent'},
    },
    'zorvane.agents.slotbook': {
        '_stub_payload': {'operation': 'str', 'fields': 'Any', 'return': 'str'},
        'filter_slotbook': {'tools': 'List[Any]', 'allow_create': 'bool', 'allow_reschedule': 'bool', 'allow_cancel': 'bool', 'return': 'List[Any]'},
        'disabled_action_labels': {'allow_create': 'bool', 'allow_reschedule': 'bool', 'allow_cancel': 'bool', 'return': 'List[str]'},
    },
    'zorvane.utils.llmlink': {
        '_disable_azure_tracing': {'return': 'None'},
        'get_provider': {'return': 'Provider'},
        'get_async_client': {'return': 'AsyncClient'},
        'clear_client_cache': {'return': 'None'},
        '_api_key_fingerprint': {'api_key': 'str', 'return': 'str'},
        '_get_provider_client': {'provider_config': 'ProviderConfig', 'return': 'Any'},
        'build_model_for_agent': {'provider_config': 'ProviderConfig', 'return': 'Any'},
        'clear_provider_clients': {'return': 'None'},
        'rotate_credentials': {'kwargs': 'str', 'return': 'None'},
    },
    'zorvane.utils.tracing': {
        'configure_brindle_trace': {'tracer_token': 'Optional[str]', 'namespace': 'Optional[str]', 'inactivity_timeout': 'int', 'batch_size': 'int', 'return': 'bool'},
        'get_brindle_hooks': {'return': 'Optional[Any]'},
        'set_brindle_user': {'user_id': 'str', 'return': 'None'},
        'set_brindle_input': {'user_input': 'str', 'return': 'None'},
        'run_with_brindle_tracking': {'agent': 'Any', 'user_input': 'str', 'user_id': 'Optional[str]', 'return': 'Any'},
        '_note_agent_start': {},
        'configure_application_insights': {'connection_string': 'Optional[str]', 'return': 'bool'},
        'configure_tracing': {'connection_string': 'Optional[str]', 'return': 'bool'},
    },
    'zorvane.models.outputs': {
        'FlowTopic.from_label': {'label': 'str', 'return': 'FlowTopic'},
        'FlowOutput': {'topic': 'FlowTopic', 'confidence': 'float', 'reasoning': 'str'},
        'InterviewOutput': {'topic': 'str', 'questions_asked': 'List[str]', 'answers_collected': 'dict', 'is_complete': 'bool', 'missing_info': 'List[str]'},
        'KnowledgeToolResult': {'answer': 'str', 'context': 'str', 'sources': 'List[str]', 'confidence': 'float'},
        'GuardrailValidationOutput': {'is_in_scope': 'bool', 'reasoning': 'str'},
        'AnswerOutput': {'response': 'str', 'sources_used': 'List[str]', 'follow_up_needed': 'bool', 'follow_up_reason': 'Optional[str]'},
    },
    'zorvane.agents.knowledge': {
        'save_embeddings_npz': {'data': 'List[Dict[str, Any]]', 'path': 'Union[str, Path]', 'return': 'None'},
        '_load_embeddings_from_path': {'embeddings_path': 'Optional[Union[str, Path]]', 'return': 'List[Dict[str, Any]]'},
        '_check_rag_dependencies': {'return': 'None'},
        'set_embeddings_path': {'path': 'Optional[Union[str, Path]]', 'return': 'None'},
        'get_embeddings_path': {'return': 'Optional[Union[str, Path]]'},
        'set_rag_search_params': {'top_k': 'Optional[int]', 'min_similarity': 'Optional[float]', 'return': 'None'},
        '_effective_rag_top_k': {'top_k': 'Optional[int]', 'return': 'int'},
        'load_embeddings': {'return': 'List[Dict[str, Any]]'},
        '_warn_global_rag_state_deprecated': {'api_name': 'str', 'return': 'None'},
        '_truncate_question_for_rag': {'question': 'str', 'max_chars': 'int', 'return': 'str'},
        '_find_relevant_chunks': {'query': 'str', 'top_k': 'Optional[int]', 'client': 'Optional[Any]', 'embeddings_path': 'Optional[Union[str, Path]]', 'min_similarity': 'Optional[float]', 'return': 'List[Dict[str, Any]]'},
        'make_go_to_rag': {'override_client': 'Optional[Any]', 'override_model': 'Optional[str]', 'embeddings_path': 'Optional[Union[str, Path]]', 'top_k': 'Optional[int]', 'min_similarity': 'Optional[float]', 'return': 'Any'},
        'create_knowledge_agent': {'knowledge_about': 'str', 'knowledge_template': 'str', 'knowledge_format': 'str', 'knowledge_instructions': 'str', 'embeddings_path': 'Optional[Union[str, Path]]', 'data_sources_description': 'str', 'rag_max_results': 'Optional[int]', 'rag_similarity_threshold': 'Optional[float]', 'include_rag_tool': 'bool', 'handoffs': 'Optional[List[Any]]', 'tools': 'Optional[List[Any]]', 'guardrails': 'Optional[List[GuardrailCallable]]', 'name': 'str', 'custom_instructions': 'Optional[str]', 'style_instructions': 'str', 'single_reply': 'bool', 'model': 'Optional[str]', 'rag_override_client': 'Optional[Any]', 'rag_override_model': 'Optional[str]', 'return': 'KnowledgeAgent'},
    },
    'zorvane.memory.backend': {
        'MemoryBackend.search_async': {'query': 'str', 'user_id': 'Optional[str]', 'session_id': 'Optional[str]', 'method': 'str', 'limit': 'int', 'threshold': 'float', 'return': 'str'},
        'MemoryBackend.save_conversation_async': {'messages': 'List[Dict[str, Any]]', 'user_id': 'Optional[str]', 'session_id': 'Optional[str]', 'return': 'None'},
        'MemoryBackend.on_session_end': {'session_id': 'str', 'user_id': 'Optional[str]', 'turns': 'Optional[List[Dict[str, Any]]]', 'return': 'None'},
        'QELTMemoryBackend.__init__': {'qelt_instance': 'Any', 'return': 'None'},
        'QELTMemoryBackend.search_async': {'query': 'str', 'user_id': 'Optional[str]', 'session_id': 'Optional[str]', 'method': 'str', 'limit': 'int', 'threshold': 'float', 'return': 'str'},
        'QELTMemoryBackend.save_conversation_async': {'messages': 'List[Dict[str, Any]]', 'user_id': 'Optional[str]', 'session_id': 'Optional[str]', 'return': 'None'},
        'QELTMemoryBackend.on_session_end': {'session_id': 'str', 'user_id': 'Optional[str]', 'turns': 'Optional[List[Dict[str, Any]]]', 'return': 'None'},
        '_format_qelt_results': {'results': 'List[Dict[str, Any]]', 'return': 'str'},
        'create_qelt_backend': {'api_key': 'Optional[str]', 'config': 'Optional[Any]', 'use_auth': 'bool', 'return': "'QELTMemoryBackend'"},
    },
    'zorvane.memory.runner': {
        '_NetworkLike': {'profiles': 'Optional[Callable[..., Any]]', 'loaded_user_context': 'Any', 'last_agent_name': 'Any'},
        '_build_run_hooks': {'network': 'Any', 'return': 'Optional[Any]'},
        '_build_sticky_agent_hint': {'network': 'Any', 'return': 'Optional[str]'},
        '_maybe_warn_memory_block_missing': {'network': 'Any', 'backend': 'Any', 'return': 'None'},
        '_last_user_message': {'messages': 'List[Dict[str, Any]]', 'return': 'str'},
        'run_with_memory': {'network': '_NetworkLike', 'agent': 'Any', 'messages': 'List[Dict[str, Any]]', 'memory_backend': 'Optional[MemoryBackend]', 'user_id': 'Optional[str]', 'session_id': 'Optional[str]', 'session_id_factory': 'Optional[Callable[[Any, List[Dict[str, Any]]], Optional[str]]]', 'search_method': 'str', 'memory_limit': 'int', 'memory_threshold': 'float', 'memory_header': 'str', 'strict_memory': 'bool', 'run_config': 'Optional[Any]', 'context_injection': 'Optional[List[Dict[str, Any]]]', 'return': 'Any'},
        'end_session': {'network': 'Any', 'session_id': 'str', 'user_id': 'Optional[str]', 'turns': 'Optional[List[Dict[str, Any]]]', 'memory_backend': 'Optional[MemoryBackend]', 'return': 'None'},
        'run_with_history': {'network': '_NetworkLike', 'agent': 'Any', 'messages': 'List[Dict[str, Any]]', 'history': 'Optional[List[Dict[str, Any]]]', 'memory_kwargs': 'Any', 'return': 'tuple[Any, List[Dict[str, Any]]]'},
    },
    'zorvane.utils.profiles': {
        'extract_phone_from_messages': {'messages': 'List[Dict[str, Any]]', 'return': 'Optional[str]'},
        'extract_email_from_messages': {'messages': 'List[Dict[str, Any]]', 'return': 'Optional[str]'},
        'extract_user_id_from_messages': {'messages': 'List[Dict[str, Any]]', 'return': 'Optional[str]'},
        'load_user_from_csv': {'csv_path': 'Path', 'identifier_field': 'str', 'identifier_value': 'str', 'return': 'Optional[Dict[str, Any]]'},
        'create_profiles': {'loader_func': 'Callable[[str], Optional[Dict[str, Any]]]', 'identifier_extractor': 'Optional[Callable[[List[Dict[str, Any]]], Optional[str]]]', 'return': 'Callable[[List[Dict[str, Any]]], Optional[UserContext]]'},
        'run_with_user_context': {'network': 'Any', 'agent': 'Any', 'messages': 'List[Dict[str, Any]]', 'context': 'Any', 'run_config': 'Optional[Any]', 'return': 'Any'},
    },
    'zorvane.tuning.suggestions': {
        'Suggestion': {'yaml_file': 'str', 'agent_name': 'str', 'change_type': 'str', 'payload': 'Dict[str, Any]', 'reason': 'str'},
    },
    'zorvane.tuning.mapping': {
        'get_yaml_for_agent': {'agent_name': 'str', 'return': 'Optional[str]'},
    },
    'zorvane.tuning.applier': {
        '_apply_add_triage_keyword': {'data': 'Dict[str, Any]', 'payload': 'Dict[str, Any]', 'return': 'None'},
        '_apply_add_escalation_trigger': {'data': 'Dict[str, Any]', 'payload': 'Dict[str, Any]', 'return': 'None'},
        '_apply_suggestion_to_data': {'data': 'Dict[str, Any]', 'suggestion': 'Suggestion', 'return': 'bool'},
        'apply_suggestions': {'client': 'str', 'suggestions': 'List[Suggestion]', 'templates_root': 'Path', 'dry_run': 'bool', 'backup': 'bool', 'return': 'List[Tuple[Suggestion, str]]'},
        'write_suggestions_to_folder': {'client': 'str', 'suggestions': 'List[Suggestion]', 'templates_root': 'Path', 'suggested_subdir': 'str', 'return': 'Dict[str, Any]'},
        'replace_originals_with_suggested': {'client': 'str', 'templates_root': 'Path', 'suggested_subdir': 'str', 'remove_suggested_after': 'bool', 'return': 'Dict[str, Any]'},
    },
    'zorvane.primer': {
        'setup': {'path': 'Optional[Union[str, Path]]', 'return': 'str'},
        'main': {'return': 'None'},
    },
    'zorvane.multiagent.signal': {
        'AgentSignal': {'agent_name': 'str', 'verdict': 'VerdictLiteral', 'confidence': 'int', 'reasoning': 'str', 'metadata': 'Dict[str, Any]'},
        'signal_subclass': {'name': 'str', 'extra_fields': 'Mapping[str, FieldSpec]', 'return': 'Type[AgentSignal]'},
    },
    'zorvane.multiagent.metadata': {
        'AgentMetadata': {'exposed_to_user': 'bool', 'can_call': 'List[str]', 'output_schema': 'Optional[str]', 'builtin_tools': 'List[str]'},
        '_allowed_output_schema_prefixes': {'return': 'List[str]'},
        '_allow_any_via_env': {'return': 'bool'},
        '_is_dotted_path_allowed': {'dotted_path': 'str', 'prefixes': 'Optional[List[str]]', 'return': 'bool'},
        'check_output_schema_allowed': {'dotted_path': 'str', 'return': 'None'},
        'resolve_output_schema': {'dotted_path': 'str', 'return': 'Type[BaseModel]'},
    },
    'zorvane.multiagent.state': {
        '_new_call_id': {'return': 'str'},
        'MultiAgentState': {'parent_call_id': 'str', 'agent_calls': 'Dict[str, Union[BaseModel, str]]', 'started_at': 'float'},
        'MultiAgentState.new_child': {'agent_name': 'str', 'return': 'MultiAgentState'},
        'new_state': {'return': 'MultiAgentState'},
    },
    'zorvane.multiagent.protocol': {
        'BaseNetwork.run': {'messages': 'list[dict[str, Any]]', 'kw': 'Any', 'return': 'str'},
        'HasAgentMetadata': {'agent_metadata': "Dict[str, 'AgentMetadata']"},
    },
    'zorvane.multiagent.invoke': {
        'AgentOutputSchemaError.__init__': {'message': 'str', 'agent_name': 'str', 'schema_path': 'str', 'last_error': 'Optional[BaseException]', 'return': 'None'},
        'invoke_agent': {'agent': "'Agent'", 'payload': 'dict', 'parent_state': "'MultiAgentState'", 'network': "'HasAgentMetadata'", 'hoplimit': 'Optional[int]', 'return': 'Union[AgentSignal, BaseModel, str]'},
        '_runner_run': {'agent': 'Any', 'messages': 'list', 'hoplimit': 'Optional[int]', 'return': 'Any'},
        '_coerce_to_schema': {'raw': 'Any', 'schema_cls': 'Type[BaseModel]', 'return': 'BaseModel'},
    },
    'zorvane.multiagent.parallel': {
        'ParallelNetworkConfigError.__init__': {'message': 'str', 'missing_schema': 'Optional[List[str]]', 'missing_agents': 'Optional[List[str]]', 'return': 'None'},
        'ParallelFanoutError.__init__': {'message': 'str', 'failures': 'Optional[Dict[str, BaseException]]', 'successes': 'Optional[Dict[str, Any]]', 'return': 'None'},
        'CoordinatorError.__init__': {'message': 'str', 'signals': 'Optional[Dict[str, Any]]', 'cause': 'Optional[BaseException]', 'return': 'None'},
        '_serialise_signals': {'successes': 'Dict[str, Any]', 'return': 'Dict[str, Any]'},
        'ParallelNetwork': {'agents': "Dict[str, 'Agent']", 'fanout': 'List[str]', 'coordinator': 'str', 'agent_metadata': 'Dict[str, AgentMetadata]', 'timeout_s': 'float', 'max_concurrency': 'int', 'partial_ok': 'bool', 'per_agent_hoplimit': 'Optional[int]', 'profiles': 'Optional[Callable[..., Any]]', 'history_window': 'Optional[Any]', 'last_agent_name': 'Optional[str]', '_validated': 'bool'},
        'ParallelNetwork.__post_init__': {'return': 'None'},
        'ParallelNetwork.run': {'messages': 'List[Dict[str, Any]]', 'run_config': 'Optional[Any]', 'kw': 'Any', 'return': 'str'},
        'ParallelNetwork._log_cost': {'started': 'float', 'success_count': 'int', 'failure_count': 'int', 'return': 'None'},
    },
    'zorvane.agents.feedback.storage': {
        'Ticket': {'protocolo': 'str', 'tipo': 'str', 'descricao': 'str', 'email_usuario': 'str', 'nome_usuario': 'str', 'telefone_usuario': 'str', 'prioridade': 'str', 'status': 'str', 'categoria': 'str', 'data_criacao': 'datetime', 'data_atualizacao': 'datetime', 'resposta': 'Optional[str]', 'atendente': 'Optional[str]', 'historico': 'List[Dict[str, Any]]'},
        'Ticket.adicionar_historico': {'acao': 'str', 'detalhes': 'str', 'return': 'None'},
        'configure_feedback_storage': {'protocol_prefix': 'str', 'email_brand_color': 'str', 'email_brand_name': 'str', 'email_sla_message': 'str', 'allowed_ticket_types': 'Optional[List[str]]', 'storage_path': 'Optional[Union[str, Path]]', 'return': 'None'},
        '_get_storage_path': {'return': 'Path'},
        '_bucket_for': {'tenant_id': 'Optional[str]', 'return': 'Dict[str, Ticket]'},
        '_all_buckets': {'return': 'Dict[str, Dict[str, Ticket]]'},
        '_gerar_protocolo': {'prefix': 'Optional[str]', 'tenant_id': 'Optional[str]', 'return': 'str'},
        '_salvar_ticket': {'ticket': 'Ticket', 'tenant_id': 'Optional[str]', 'return': 'None'},
        '_buscar_ticket': {'protocolo': 'str', 'tenant_id': 'Optional[str]', 'return': 'Optional[Ticket]'},
        '_listar_tickets': {'email': 'Optional[str]', 'status': 'Optional[str]', 'tenant_id': 'Optional[str]', 'return': 'List[Ticket]'},
        '_ticket_to_dict': {'ticket': 'Ticket', 'return': 'Dict[str, Any]'},
        '_ticket_from_dict': {'ticket_data': 'Dict[str, Any]', 'return': 'Ticket'},
        '_load_tickets_from_file': {'return': 'None'},
        '_save_tickets_to_file': {'return': 'None'},
    },
    'zorvane.agents.feedback.email': {
        '_validar_email': {'email': 'str', 'return': 'bool'},
        '_enviar_email': {'destinatario': 'str', 'assunto': 'str', 'corpo_html': 'str', 'corpo_texto': 'Optional[str]', 'return': 'bool'},
        '_gerar_email_confirmacao': {'ticket': 'Ticket', 'email_config': 'Optional[Dict[str, Any]]', 'return': 'str'},
        '_gerar_email_equipe': {'ticket': 'Ticket', 'email_config': 'Optional[Dict[str, Any]]', 'return': 'str'},
    },
    'zorvane.agents.feedback.agent': {
        'create_feedback_agent': {'protocol_prefix': 'str', 'email_brand_color': 'str', 'email_brand_name': 'str', 'email_sla_message': 'str', 'ticket_types': 'Optional[List[str]]', 'handoffs': 'Optional[List[Any]]', 'tools': 'Optional[List[Any]]', 'guardrails': 'Optional[List[GuardrailCallable]]', 'name': 'str', 'custom_instructions': 'Optional[str]', 'yaml_instructions': 'str', 'style_instructions': 'str', 'single_reply': 'bool', 'model': 'Optional[str]', 'return': 'FeedbackAgent'},
    },
    'zorvane.utils.throttle': {
        'RateLimitExceededError.__init__': {'user_id': 'str', 'max_requests': 'int', 'window_seconds': 'int', 'retry_after': 'float', 'return': 'None'},
        'Throttle.__init__': {'max_requests': 'int', 'window_seconds': 'int', 'max_users': 'int', 'return': 'None'},
        'Throttle.is_allowed': {'user_id': 'str', 'return': 'bool'},
        'Throttle.check': {'user_id': 'str', 'return': 'None'},
        'Throttle.reset': {'user_id': 'str', 'return': 'None'},
        'Throttle.reset_all': {'return': 'None'},
        'Throttle.get_stats': {'user_id': 'str', 'return': 'Dict[str, Any]'},
        'Throttle._maybe_evict': {'return': 'None'},
        'Throttle._evict_stale': {'return': 'None'},
    },
    'zorvane.utils.quota': {
        'QuotaExceededError.__init__': {'key': 'str', 'max_tokens': 'int', 'window_seconds': 'int', 'current_tokens': 'int', 'retry_after': 'float', 'return': 'None'},
        'QuotaLimiter.__init__': {'max_tokens': 'int', 'window_seconds': 'int', 'max_keys': 'int', 'return': 'None'},
        'QuotaLimiter.check': {'key': 'str', 'return': 'None'},
        'QuotaLimiter.record': {'key': 'str', 'tokens': 'int', 'return': 'None'},
        'QuotaLimiter.reset': {'key': 'str', 'return': 'None'},
        'QuotaLimiter.reset_all': {'return': 'None'},
        'QuotaLimiter.get_stats': {'key': 'str', 'return': 'Dict[str, Any]'},
        'QuotaLimiter._maybe_evict': {'return': 'None'},
        'QuotaLimiter._evict_stale': {'return': 'None'},
    },
    'zorvane.availability': {
        'AvailabilitySchedule': {'timezone': 'str', 'hours': 'Dict[str, Dict[str, str]]', 'out_of_hours_message': 'str'},
        'AvailabilitySchedule.from_dict': {'data': 'Dict[str, Any]', 'return': 'AvailabilitySchedule'},
        'AvailabilitySchedule.is_available': {'now': 'Optional[datetime]', 'return': 'bool'},
    },
    'zorvane.guardrails.vetting': {
        'PIIHit': {'kind': 'PIIKind', 'span': 'Tuple[int, int]', 'sample': 'str'},
        'PIIReport': {'found': 'bool', 'hits': 'List[PIIHit]', 'summary': 'str'},
        '_luhn': {'s': 'str', 'return': 'bool'},
        '_detect': {'text': 'str', 'return': 'PIIReport'},
        '_classify': {'text': 'str', 'history_text': 'str', 'return': 'Intent'},
    },
}

# Operations reached through the objects that make them.
MADE = {
    "zorvane.memory.runner._OnAgentSwitchHooks.on_handoff": (
        lambda: type(importlib.import_module("zorvane.memory.runner")._build_run_hooks(_network_with_window())).on_handoff,
        {"context": "Any", "from_agent": "Any", "to_agent": "Any", "return": "None"},
    ),
    "zorvane.utils.profiles.create_profiles.<locals>.load_user": (
        lambda: importlib.import_module("zorvane.utils.profiles").create_profiles(lambda identifier: None),
        {"messages": "List[Dict[str, Any]]", "return": "Optional[UserContext]"},
    ),
}

# Names the modules use in declared types but bind for type checking only.
TYPE_CHECKING_ONLY = {
    ("zorvane.prompts.scheduling", "_location_field"): "Location",
    ("zorvane.prompts.scheduling", "_build_locations_block"): "Location",
    ("zorvane.prompts.scheduling", "get_scheduling_prompt"): "Location",
    ("zorvane.agents.interview", "create_interview_agent"): "GuardrailCallable",
    ("zorvane.agents.answer", "create_answer_agent"): "GuardrailCallable",
    ("zorvane.agents.confirmation", "create_confirmation_agent"): "GuardrailCallable",
    ("zorvane.agents.flow", "create_flow_agent"): "GuardrailCallable",
    ("zorvane.agents.farewell", "create_farewell_agent"): "GuardrailCallable",
    ("zorvane.agents.usage", "create_usage_agent"): "GuardrailCallable",
    ("zorvane.agents.feedback.agent", "create_feedback_agent"): "GuardrailCallable",
    ("zorvane.utils.llmlink", "_get_provider_client"): "ProviderConfig",
    ("zorvane.utils.llmlink", "build_model_for_agent"): "ProviderConfig",
    ("zorvane.multiagent.protocol", "HasAgentMetadata"): "AgentMetadata",
    ("zorvane.multiagent.invoke", "invoke_agent"): "Agent",
    ("zorvane.multiagent.parallel", "ParallelNetwork"): "Agent",
}

ENTRIES = [(module, qualname) for module, names in DECLARED.items() for qualname in names]


def _network_with_window():
    from zorvane._history import HistoryWindow

    return SimpleNamespace(history_window=HistoryWindow(on_agent_switch=lambda before, after: None))


def resolve(module, qualname):
    obj = importlib.import_module(module)
    for part in qualname.split("."):
        obj = vars(obj)[part] if isinstance(obj, type) and part in vars(obj) else getattr(obj, part)
    return obj.__func__ if isinstance(obj, (classmethod, staticmethod)) else obj


def own_annotations(obj):
    return dict(vars(obj).get("__annotations__", {})) if isinstance(obj, type) else dict(obj.__annotations__)


@pytest.mark.parametrize("module, qualname", ENTRIES, ids=[f"{m}:{q}" for m, q in ENTRIES])
def test_declared_types_are_the_texts(module, qualname):
    annotations = own_annotations(resolve(module, qualname))
    assert annotations == DECLARED[module][qualname]
    assert all(type(text) is str for text in annotations.values())


@pytest.mark.parametrize("name", list(MADE))
def test_operations_made_at_run_time_declare_texts(name):
    make, expected = MADE[name]
    assert make().__annotations__ == expected


@pytest.mark.parametrize("module, qualname", ENTRIES, ids=[f"{m}:{q}" for m, q in ENTRIES])
def test_type_hints_resolve_in_the_module_namespace(module, qualname):
    obj = resolve(module, qualname)
    missing = TYPE_CHECKING_ONLY.get((module, qualname))
    if missing is None:
        hints = typing.get_type_hints(obj)
        assert set(hints) == set(DECLARED[module][qualname]) | (
            {name for base in obj.__mro__[1:] for name in vars(base).get("__annotations__", {})}
            if isinstance(obj, type) else set())
    else:
        with pytest.raises(NameError, match=f"name '{missing}' is not defined"):
            typing.get_type_hints(obj)
        assert missing not in vars(importlib.import_module(module))


def is_native_operation(value):
    """A function or native method of the package's core."""
    return type(value).__module__ == "zorvane" and type(value).__qualname__ in ("function", "method_descriptor")


def defined_here(module):
    """Every function and annotated class the module defines, with its methods."""
    mod = importlib.import_module(module)
    found = set()
    for name, value in vars(mod).items():
        if name.startswith("__"):
            continue
        if type(value).__qualname__ == "function" and getattr(value, "__module__", None) == module:
            found.add(name)
        elif isinstance(value, type) and value.__module__ == module and value.__qualname__ == name:
            if vars(value).get("__annotations__"):
                found.add(name)
            for attr, member in vars(value).items():
                # An __init__ that binds to whatever it is looked up on is
                # wrapped as an instance method, as classmethods are wrapped.
                wrapped = isinstance(member, (classmethod, staticmethod)) or type(member).__name__ == "instancemethod"
                member = member.__func__ if wrapped else member
                if is_native_operation(member):
                    found.add(f"{name}.{attr}")
    return found


@pytest.mark.parametrize("module", list(DECLARED))
def test_the_table_covers_every_operation_and_class(module):
    assert defined_here(module) == set(DECLARED[module])


def dataclass_entries():
    for module, qualname in ENTRIES:
        obj = resolve(module, qualname)
        if isinstance(obj, type) and dataclasses.is_dataclass(obj):
            yield module, qualname


@pytest.mark.parametrize("module, qualname", list(dataclass_entries()))
def test_dataclass_fields_carry_the_texts(module, qualname):
    cls = resolve(module, qualname)
    assert {f.name: f.type for f in dataclasses.fields(cls)} == DECLARED[module][qualname]


def model_entries():
    for module, qualname in ENTRIES:
        obj = resolve(module, qualname)
        if isinstance(obj, type) and issubclass(obj, pydantic.BaseModel):
            yield module, qualname


@pytest.mark.parametrize("module, qualname", list(model_entries()))
def test_models_validate_against_the_resolved_types(module, qualname):
    cls = resolve(module, qualname)
    hints = typing.get_type_hints(cls)
    assert {name: field.annotation for name, field in cls.model_fields.items()} == {
        name: hints[name] for name in cls.model_fields}
    assert cls.__pydantic_complete__


def test_a_model_written_in_python_shows_the_same(monkeypatch):
    twin_module = types.ModuleType("signal_twin")
    monkeypatch.setitem(sys.modules, "signal_twin", twin_module)
    namespace = vars(twin_module)
    exec(compile(
        "from __future__ import annotations\n"
        "from typing import Any, Dict, Literal\n"
        "from pydantic import BaseModel, Field\n"
        "VerdictLiteral = Literal['approve', 'reject', 'neutral', 'escalate']\n"
        "class AgentSignal(BaseModel):\n"
        "    agent_name: str\n"
        "    verdict: VerdictLiteral\n"
        "    confidence: int = Field(ge=0, le=100)\n"
        "    reasoning: str\n"
        "    metadata: Dict[str, Any] = Field(default_factory=dict)\n",
        "<twin>", "exec"), namespace)
    from zorvane.multiagent.signal import AgentSignal

    twin = namespace["AgentSignal"]
    assert AgentSignal.__annotations__ == twin.__annotations__
    assert AgentSignal.model_json_schema()["properties"] == twin.model_json_schema()["properties"]
    with pytest.raises(pydantic.ValidationError):
        AgentSignal(agent_name="a", verdict="maybe", confidence=101, reasoning="")


def test_native_methods_behave_as_methods():
    import gc
    import weakref

    from zorvane.utils.throttle import Throttle

    limiter = Throttle(2, 60)
    assert Throttle.check.__qualname__ == "Throttle.check" and Throttle.check.__objclass__ is Throttle
    assert str(inspect.signature(Throttle.check)) == "(self, /, user_id)"
    assert str(inspect.signature(limiter.check)) == "(user_id)"
    assert inspect.ismethoddescriptor(Throttle.check) and limiter.check.__self__ is limiter
    assert typing.get_type_hints(Throttle.get_stats) == {"user_id": str, "return": typing.Dict[str, typing.Any]}
    Throttle.check(limiter, "u")
    assert limiter.get_stats(user_id="u")["requests_in_window"] == 1
    with pytest.raises(TypeError, match="descriptor 'check' for 'Throttle' objects doesn't apply to a 'int' object"):
        Throttle.check(1, "u")
    with pytest.raises(TypeError, match=r"unbound method Throttle.check\(\) needs an argument"):
        Throttle.check()
    watched = weakref.ref(limiter)
    del limiter
    gc.collect()
    assert watched() is None
