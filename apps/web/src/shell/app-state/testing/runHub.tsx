// The hub with its real run engine over a scripted model: what the run tests mount and drive.
import './engineParts';
import { act, render, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { expect } from 'vitest';
import { freshStore, localHubServices } from '../../settings-panel/testing/mountPanel';
import type { TrajectoryStep } from '../../../sessions/transcript';
import type { ChatRequest, ChatStreamHandlers } from '../../services/model/types';
import { plainDoneInfo } from '../../services/model/testing/doneInfo';
import { AppProvider, useApp, useLiveAssistantText, useLiveTextByKey, type AppValue } from '../AppProvider';
import type { KeyedTextStore, TextStore, UseDaemonClient } from '../slots';
import { createUseRunEngine } from '../runEngine';
import type { VendorAccountClient } from '../services';

/** One scripted model turn: text pieces, tool calls, a failure, or a stream that keeps going until stopped. */
export interface Turn {
  reasoning?: string;
  text?: string[];
  tools?: { id: string; name: string; args: string }[];
  fail?: string;
  hang?: boolean;
  /** Keeps sending this text after a stop, as a provider that ignores the abort would. */
  afterStop?: string;
  usage?: Record<string, unknown>;
  /** The turn starts streaming only once this settles. */
  until?: Promise<unknown>;
}

export function fakeModel(turns: Turn[] | ((request: ChatRequest) => Turn), titles: string[] = []) {
  const requests: ChatRequest[] = [];
  const completions: ChatRequest[] = [];
  const client = {
    chat: {
      stream(request: ChatRequest, handlers: ChatStreamHandlers, signal?: AbortSignal) {
        requests.push(structuredClone(request));
        const turn = (typeof turns === 'function' ? turns(request) : turns.shift()) ?? { text: ['готово'] };
        void (async () => {
          await Promise.resolve();
          if (turn.until) await turn.until;
          if (turn.reasoning) handlers.onDelta?.({ choices: [{ delta: { reasoning_content: turn.reasoning } }] });
          for (const piece of turn.text ?? []) handlers.onDelta?.({ choices: [{ delta: { content: piece } }] });
          (turn.tools ?? []).forEach((call, index) =>
            handlers.onDelta?.({
              choices: [
                {
                  delta: {
                    tool_calls: [
                      { index, id: call.id, type: 'function', function: { name: call.name, arguments: call.args } },
                    ],
                  },
                },
              ],
            }),
          );
          if (turn.hang) {
            await new Promise<void>((resolve) => signal?.addEventListener('abort', () => resolve(), { once: true }));
            if (turn.afterStop) {
              handlers.onDelta?.({ choices: [{ delta: { content: turn.afterStop } }] });
              handlers.onDone?.(null, plainDoneInfo('stop'));
            }
            return;
          }
          if (turn.fail) return handlers.onError?.(new Error(turn.fail));
          const finish = turn.tools?.length ? 'tool_calls' : 'stop';
          handlers.onDone?.((turn.usage ?? null) as never, plainDoneInfo(finish));
        })();
        return () => {};
      },
      async complete(request: ChatRequest) {
        completions.push(request);
        return { choices: [{ message: { content: titles.shift() ?? '' } }] };
      },
    },
  };
  return { client, requests, completions };
}

export function mount(
  model: ReturnType<typeof fakeModel>,
  store = freshStore(),
  extra: Parameters<typeof createUseRunEngine>[0] = {},
  useDaemonClient?: UseDaemonClient,
  /** Views rendered inside the hub beside the probe. */
  views?: ReactNode,
) {
  let current: AppValue | null = null;
  let live: TextStore | null = null;
  let liveRows: KeyedTextStore | null = null;
  function Probe() {
    current = useApp();
    live = useLiveAssistantText();
    liveRows = useLiveTextByKey();
    return null;
  }
  const vendor = {
    auth: { me: async () => ({ id: 'u', name: 'U', email: 'u@example.test' }), logout() {} },
    models: { list: async () => ({ data: [{ id: 'm1' }] }) },
    usage: { selfSummary: async () => null },
    billing: { snapshot: async () => null },
  } as unknown as VendorAccountClient;
  const useRunEngine = createUseRunEngine({
    accountClient: () => model.client,
    isSignedIn: () => true,
    platformFacts: async () => ({ kind: 'unavailable', reason: 'not-published', detail: 'нет' }),
    listAgents: async () => [],
    toolSources: { mcp: async () => [], skills: async () => ({ ok: true, names: ['deploy'] }) },
    log: () => {},
    ...extra,
  });
  const view = render(
    <AppProvider
      services={{ ...localHubServices(store), isSignedIn: () => true, vendor: () => vendor }}
      useRunEngine={useRunEngine}
      {...(useDaemonClient ? { useDaemonClient } : {})}
    >
      <Probe />
      {views}
    </AppProvider>,
  );
  const hub = () => current!;
  return { hub, store, live: () => live!.get(), liveRow: (id: string) => liveRows!.row(id), unmount: view.unmount };
}

export async function ready(hub: () => AppValue) {
  await waitFor(() => expect(hub().models.map((m) => m.id)).toEqual(['m1']));
  act(() => hub().setSelectedModel('m1'));
}

export async function send(hub: () => AppValue, text: string): Promise<boolean> {
  let started = false;
  await act(async () => {
    started = await hub().sendMessage(text);
  });
  return started;
}

export const rows = (hub: () => AppValue) =>
  hub().trajectory.map((r: TrajectoryStep) => [r.kind, r.role ?? r.toolName, r.content]);
export const idle = (hub: () => AppValue) => waitFor(() => expect(hub().streaming).toBe(false));
export const lastUserText = (request: ChatRequest) =>
  request.messages.filter((m) => m.role === 'user').map((m) => m.content);

/** A second session, in a project of its own, to switch to. */
export const otherSession = (store: ReturnType<typeof freshStore>) =>
  store.createSession({ workspace_id: store.createWorkspace('B', 'code').id, title: 'другая', model: 'm1' });
