// Unsent drafts follow their session: switching away stashes the text, coming back restores it.
import { useEffect, useRef } from 'react';

const stash = new Map<string, string>();

export function stashComposerDraft(sessionId: string | null, draft: string): void {
  const key = sessionId ?? '';
  if (draft === '') stash.delete(key);
  else stash.set(key, draft);
}

export function takeComposerDraft(sessionId: string | null): string {
  const key = sessionId ?? '';
  const draft = stash.get(key) ?? '';
  stash.delete(key);
  return draft;
}

export interface RecoveryRecord<A, M> {
  text: string;
  attachments: A[];
  mentions: M[];
}

export interface SessionScopeInput<A, M> {
  sessionId: string | null;
  streaming: boolean;
  chatError: string | null;
  draft: string;
  setDraft: (draft: string) => void;
  setAttachments: (attachments: A[]) => void;
  setMentions: (mentions: M[]) => void;
}

/**
 * Keeps the draft per session and the recovery record of the last send: a failed send gives back
 * whatever of the draft, attachments and mentions the composer has empty.
 */
export function useComposerSessionScope<A, M>({
  sessionId,
  streaming,
  chatError,
  draft,
  setDraft,
  setAttachments,
  setMentions,
}: SessionScopeInput<A, M>) {
  const recovery = useRef<RecoveryRecord<A, M> | null>(null);
  const previous = useRef(sessionId);
  const draftRef = useRef(draft);
  draftRef.current = draft;

  useEffect(() => {
    const from = previous.current;
    if (from === sessionId) return;
    previous.current = sessionId;
    setAttachments([]);
    setMentions([]);
    // A session made for the turn that is running keeps what the composer holds.
    if (from === null && streaming) return;
    stashComposerDraft(from, draftRef.current);
    setDraft(takeComposerDraft(sessionId));
    recovery.current = null;
  }, [sessionId, streaming, setAttachments, setMentions, setDraft]);

  const wasStreaming = useRef(streaming);
  useEffect(() => {
    if (wasStreaming.current && !streaming && !chatError) recovery.current = null;
    wasStreaming.current = streaming;
  }, [streaming, chatError]);

  return recovery;
}

/** Restores the fields of a failed send that the composer has empty, then drops the record. */
export function restoreAfterFailedSend<A, M>(
  record: RecoveryRecord<A, M> | null,
  current: { text: string; attachments: A[]; mentions: M[] },
  set: { setDraft: (t: string) => void; setAttachments: (a: A[]) => void; setMentions: (m: M[]) => void },
): boolean {
  if (!record) return false;
  if (current.text === '') set.setDraft(record.text);
  if (current.attachments.length === 0) set.setAttachments(record.attachments);
  if (current.mentions.length === 0) set.setMentions(record.mentions);
  return true;
}

export function shouldRestoreComposerFocus({
  placementChanged,
  composerWasInUse,
}: {
  placementChanged: boolean;
  composerWasInUse: boolean;
}): boolean {
  return placementChanged && composerWasInUse;
}
