// Hands the report of a reset to the page that the reset reloaded, through this tab's session storage.

export const RESET_REPORT_KEY = 'quor.reset-report';

export function stashResetReport(text: string): void {
  try {
    window.sessionStorage.setItem(RESET_REPORT_KEY, text);
  } catch {
    /* the reload still happens; only the report is lost */
  }
}

export function pendingResetReport(): string | null {
  try {
    return window.sessionStorage.getItem(RESET_REPORT_KEY);
  } catch {
    return null;
  }
}

export function clearResetReport(): void {
  try {
    window.sessionStorage.removeItem(RESET_REPORT_KEY);
  } catch {
    /* storage refused the removal: the report may show once more */
  }
}
