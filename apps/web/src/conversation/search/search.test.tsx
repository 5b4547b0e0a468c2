import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ActionsContext, SettingsContext } from '../../shell/app-state/contexts';
import type { HubActions, SearchDoc, SettingsValue } from '../../shell/app-state/types';
import { popModal, pushModal } from '../../shell/panels/overlayStacks';
import SessionSearch from './SessionSearch';
import { countOccurrences, SEARCH_DEBOUNCE_MS, searchSessionDocs, searchSnippet } from './search';

const doc = (sessionId: string, title: string, text: string, updatedAt = '2026-01-01T00:00:00.000Z'): SearchDoc => ({
  sessionId,
  workspaceId: `ws-${sessionId}`,
  title,
  updatedAt,
  text,
});

describe('occurrence counting', () => {
  it.each([
    ['aaaa', 'aa', 2],
    ['AbcABC abc', 'abc', 3],
    ['', 'a', 0],
    ['abc', '', 0],
  ])('%j holds %j %i times', (text, term, count) => {
    expect(countOccurrences(text, term)).toBe(count);
  });
});

describe('searchSessionDocs', () => {
  it('puts a title match first, then more hits, newer, then the id order', () => {
    const docs = [
      doc('new-body', 'Другое', 'deploy deploy deploy', '2026-03-01T00:00:00.000Z'),
      doc('old-title', 'Deploy скрипт', 'нет', '2025-01-01T00:00:00.000Z'),
      doc('b', 'x', 'deploy', '2026-02-01T00:00:00.000Z'),
      doc('a', 'x', 'deploy', '2026-02-01T00:00:00.000Z'),
      doc('unparsable', 'x', 'deploy', 'вчера'),
      doc('none', 'x', 'ничего'),
    ];
    const hits = searchSessionDocs('  DEPLOY ', docs);
    expect(hits.map((h) => h.sessionId)).toEqual(['old-title', 'new-body', 'a', 'b', 'unparsable']);
    // M is 3 (the largest total), so the title hit scores 3 + 1 + 1.
    expect(hits.map((h) => h.score)).toEqual([5, 3, 1, 1, 1]);
  });

  it.each([
    ['', 20, 0],
    ['deploy', 0, 0],
    ['deploy', -2, 0],
    ['deploy', 1.9, 1],
    ['deploy', Infinity, 3],
  ])('query %j with limit %s gives %i hits', (query, limit, count) => {
    const docs = [doc('1', 'deploy', ''), doc('2', '', 'deploy'), doc('3', '', 'deploy')];
    expect(searchSessionDocs(query, docs, limit)).toHaveLength(count);
  });
});

describe('searchSnippet', () => {
  it.each([
    ['hello world', 'hello', 4, { snippet: 'hello wor…', start: 0, length: 5 }],
    ['abcdefghij', 'EF', 2, { snippet: '…cdefgh…', start: 3, length: 2 }],
    ['abcdefghij', 'ij', 2, { snippet: '…ghij', start: 3, length: 2 }],
    ['abcdefghij', 'zz', 2, { snippet: 'abcd', start: -1, length: 0 }],
    ['abcdefghij', '', 3, { snippet: 'abcdef', start: -1, length: 0 }],
  ])('%j around %j (radius %i)', (text, query, radius, expected) => {
    expect(searchSnippet(text, query, radius)).toEqual(expected);
  });
});

describe('SessionSearch dialog', () => {
  afterEach(() => vi.useRealTimers());

  function renderDialog(docs: SearchDoc[]) {
    const openSearchHit = vi.fn();
    const onClose = vi.fn();
    const settings = { workspaces: [{ id: 'ws-old', name: 'Проект' }] } as unknown as SettingsValue;
    const actions = { searchDocs: () => docs, openSearchHit } as unknown as HubActions;
    render(
      <SettingsContext.Provider value={settings}>
        <ActionsContext.Provider value={actions}>
          <div className="app-frame">
            <button type="button">opener</button>
          </div>
          <SessionSearch open onClose={onClose} />
        </ActionsContext.Provider>
      </SettingsContext.Provider>,
    );
    return { openSearchHit, onClose, input: screen.getByRole('combobox', { name: 'Поиск по задачам' }) };
  }

  it('lists hits after the debounce with the match marked, and opens the active row on Enter', () => {
    vi.useFakeTimers();
    const { input, openSearchHit, onClose } = renderDialog([
      doc('old', 'Миграция', 'перенос базы данных'),
      doc('new', 'Другое', 'база'),
    ]);
    expect(document.activeElement).toBe(input);
    expect(document.querySelector('.app-frame')?.hasAttribute('inert')).toBe(true);
    expect(screen.getByText('Введите запрос — поиск идёт по тексту всех задач')).toBeTruthy();
    fireEvent.change(input, { target: { value: 'баз' } });
    act(() => void vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS));
    expect(screen.getAllByRole('option')).toHaveLength(2);
    expect([...document.querySelectorAll('.session-search-mark')].map((m) => m.textContent)).toEqual(['баз', 'баз']);
    expect(screen.getByText('Проект')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'ArrowDown' });
    fireEvent.keyDown(window, { key: 'Enter' });
    expect(openSearchHit).toHaveBeenCalledWith({ workspaceId: 'ws-old', sessionId: 'old' });
    expect(onClose).toHaveBeenCalledOnce();
  });

  it('Enter inside the debounce opens the first hit of what was typed', () => {
    vi.useFakeTimers();
    const { input, openSearchHit } = renderDialog([doc('a', 'alpha', ''), doc('b', 'beta', '')]);
    fireEvent.change(input, { target: { value: 'alp' } });
    act(() => void vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS));
    fireEvent.change(input, { target: { value: 'bet' } });
    fireEvent.keyDown(window, { key: 'Enter' });
    expect(openSearchHit).toHaveBeenCalledWith({ workspaceId: 'ws-b', sessionId: 'b' });
  });

  it('Escape closes only while it is the topmost modal; no hits reads "Ничего не найдено"', () => {
    vi.useFakeTimers();
    const { input, onClose } = renderDialog([doc('a', 'alpha', '')]);
    fireEvent.change(input, { target: { value: 'zzz' } });
    act(() => void vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS));
    expect(screen.getByText('Ничего не найдено')).toBeTruthy();
    const above = Symbol('above');
    pushModal(above);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();
    popModal(above);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledOnce();
  });
});
