"""Feedback desk: tickets, their storage, e-mails and the feedback agent."""
