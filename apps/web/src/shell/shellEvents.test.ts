import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  OPEN_DELEGATION_EVENT,
  OPEN_INSPECTOR_EVENT,
  OPEN_SETTINGS_EVENT,
  normaliseInspectorDetail,
  normaliseSettingsDetail,
  onDelegationRequest,
  onShellEvent,
  requestDelegation,
  requestInspector,
  requestSettings,
  type InspectorTab,
} from './shellEvents';

describe('event details', () => {
  it.each([
    [{ section: 'extensions' }, 'extensions'],
    [{ section: 'help' }, 'help'],
    [{ section: 'nope' }, 'models'],
    [{ section: 3 }, 'models'],
    [null, 'models'],
    [undefined, 'models'],
    ['providers', 'models'],
  ])('settings %j → %s', (detail, section) => {
    expect(normaliseSettingsDetail(detail)).toEqual({ section });
  });

  it.each([
    [{ tab: 'terminal' }, { tab: 'terminal' }],
    [{ tab: 'preview' }, { tab: 'diff' }],
    [{}, { tab: 'diff' }],
    [null, { tab: 'diff' }],
    [
      { tab: 'context', contextSubTab: 'jobs' },
      { tab: 'context', contextSubTab: 'jobs' },
    ],
    [{ tab: 'context', contextSubTab: 'nope' }, { tab: 'context' }],
  ])('inspector %j → %j', (detail, expected) => {
    expect(normaliseInspectorDetail(detail)).toEqual(expected);
  });

  it('the request helpers fire valid details and report that they could', () => {
    const settings = vi.fn();
    const inspector = vi.fn();
    const offs = [onShellEvent(OPEN_SETTINGS_EVENT, settings), onShellEvent(OPEN_INSPECTOR_EVENT, inspector)];
    expect(requestSettings()).toBe(true);
    expect(requestInspector('preview' as InspectorTab)).toBe(true);
    offs.forEach((off) => off());
    requestSettings('data');
    expect(settings.mock.calls).toEqual([[{ section: 'models' }]]);
    expect(inspector.mock.calls).toEqual([[{ tab: 'diff' }]]);
  });
});

describe('delegation requests', () => {
  const offs: Array<() => void> = [];
  afterEach(() => offs.splice(0).forEach((off) => off()));

  it('a request made before any handler is kept and handed to the first one that registers', () => {
    const fired = vi.fn();
    offs.push(onShellEvent(OPEN_DELEGATION_EVENT, fired));
    requestDelegation('  write the tests  ');
    expect(fired).toHaveBeenCalledWith({ objective: 'write the tests' });
    const handler = vi.fn();
    offs.push(onDelegationRequest(handler));
    expect(handler).toHaveBeenCalledExactlyOnceWith('write the tests');
    // Taken: a second handler gets nothing pending.
    const second = vi.fn();
    offs.push(onDelegationRequest(second));
    expect(second).not.toHaveBeenCalled();
  });

  it('with a handler registered, requests go to it directly and are not kept', () => {
    const handler = vi.fn();
    const off = onDelegationRequest(handler);
    requestDelegation('   ');
    requestDelegation(42);
    expect(handler.mock.calls).toEqual([[undefined], [undefined]]);
    off();
    off(); // the count never goes below zero: a later request is kept again
    requestDelegation('later');
    const late = vi.fn();
    offs.push(onDelegationRequest(late));
    expect(late).toHaveBeenCalledExactlyOnceWith('later');
    expect(handler).toHaveBeenCalledTimes(2);
  });
});
