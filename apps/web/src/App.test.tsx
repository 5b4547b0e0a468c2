import './shell/app-state/testing/engineParts';
import { render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from './App';

afterEach(() => {
  window.history.replaceState(null, '', '/');
  document.documentElement.removeAttribute('data-accent');
  document.documentElement.removeAttribute('data-frame');
});

describe('App', () => {
  it('?companion=1 mounts the companion root and hands over from the splash', async () => {
    window.history.replaceState(null, '', '/?companion=1');
    const splash = document.createElement('div');
    splash.id = 'quor-splash';
    document.body.appendChild(splash);
    render(<App />);
    await waitFor(() => expect(document.querySelector('[data-root="companion"]')).not.toBeNull());
    await waitFor(() => expect(splash.classList.contains('is-leaving')).toBe(true), { timeout: 2000 });
  });

  it('a plain browser gets the workspace gate, and the accent and frame attributes are written', async () => {
    render(<App />);
    expect(await screen.findByRole('button', { name: 'Без входа' })).toBeTruthy();
    expect(document.documentElement.getAttribute('data-accent')).toBe('teal');
    expect(document.documentElement.getAttribute('data-frame')).toBe('ide');
  });

  it('the mono accent and the bento frame reach the html element', async () => {
    render(
      <App
        root="workspace"
        initialState={{ settings: { accent_theme: 'mono', frame_style: 'bento', haze_enabled: false } }}
      />,
    );
    await waitFor(() => expect(document.documentElement.getAttribute('data-accent')).toBe('mono'));
    expect(document.documentElement.getAttribute('data-frame')).toBe('bento');
    expect(document.querySelector('.quor-haze')).toBeNull();
  });
});
