import { Component, Suspense, lazy, type ErrorInfo, type ReactNode } from 'react';
import { Button, installStyle } from '@quor/ui';
import { recordAppLog } from '../services/appLog';
import { installGlobalErrorCapture } from '../errorCapture';
import { removeStartupSplash } from '../splash';
import { renderErrorSeed } from '../reports/diagnostics';

const ReportDialog = lazy(() => import('../report-dialog/ReportDialog'));

export const RENDER_ERROR_CONTEXT = 'Ошибка отрисовки интерфейса';

// Installed with the boundary itself, so the error screen keeps its look even when the failure was a
// style sheet that did not load.
installStyle(
  'ErrorBoundary:ERROR_STYLES',
  `@layer legacy {
  .quor-error-screen {
    display: flex; flex-direction: column; align-items: center; justify-content: center; gap: 16px;
    min-height: 100vh; padding: 32px; text-align: center;
    background: var(--surface-950); color: var(--ink-0); font-family: var(--font-sans);
  }
  .quor-error-screen__title { margin: 0; font: var(--text-title); }
  .quor-error-screen__message {
    max-width: 720px; margin: 0; padding: 12px 16px; border-radius: var(--r-md);
    font: var(--text-code); color: var(--danger-500); white-space: pre-wrap; overflow-wrap: anywhere;
    background: var(--surface-700); box-shadow: inset 0 0 0 1px var(--line-1);
  }
  .quor-error-screen__actions { display: flex; gap: 8px; }
}`,
);

interface State {
  error: Error | null;
  reportOpen: boolean;
}

function asError(value: unknown): Error {
  return value instanceof Error ? value : new Error(String(value));
}

export class ErrorBoundary extends Component<{ children?: ReactNode }, State> {
  override state: State = { error: null, reportOpen: false };
  private removeCapture: (() => void) | null = null;

  static getDerivedStateFromError(error: unknown): Partial<State> {
    // A new error closes an open report dialog.
    return { error: asError(error), reportOpen: false };
  }

  override componentDidMount(): void {
    this.removeCapture = installGlobalErrorCapture();
  }

  override componentWillUnmount(): void {
    this.removeCapture?.();
    this.removeCapture = null;
  }

  override componentDidCatch(error: unknown, _info: ErrorInfo): void {
    const e = asError(error);
    recordAppLog('render', `${e.name || 'Error'}: ${e.message}`);
    removeStartupSplash();
  }

  override render(): ReactNode {
    const { error, reportOpen } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="quor-error-screen" role="alert">
        <h1 className="quor-error-screen__title">Что-то сломалось</h1>
        <p className="quor-error-screen__message">{error.message}</p>
        <div className="quor-error-screen__actions">
          <Button aria-label="Перезагрузить" title="Перезагрузить" onClick={() => window.location.reload()}>
            Обновить
          </Button>
          <Button
            variant="primary"
            aria-label="Сообщить о проблеме"
            title="Сообщить о проблеме"
            onClick={() => this.setState({ reportOpen: true })}
          >
            Сообщить
          </Button>
        </div>
        {reportOpen ? (
          <Suspense fallback={null}>
            <ReportDialog open onClose={() => this.setState({ reportOpen: false })} seed={renderErrorSeed(error)} />
          </Suspense>
        ) : null}
      </div>
    );
  }
}
