import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './lib/page.mjs';
import { shippedPageSuite } from './lib/suite.mjs';

// The task controls above the conversation: raising access to Full Access asks first, and cancelling
// leaves the mode as it was.
const ENTERED = { 'quorbench.entry-choice': 'guest', 'quorbench.onboarding-complete': '1' };

const shipped = shippedPageSuite();

async function pickAccess(page, label) {
  await page.locator('button[aria-label^="Режим доступа:"]').click();
  const popover = page.getByRole('dialog', { name: 'Режим доступа' });
  await popover.waitFor();
  await popover.getByText(label, { exact: true }).click();
}

test('Full Access from read-only opens the confirmation; cancelling changes nothing', async () => {
  const view = await openPage(shipped.browser, shipped.url, { storage: ENTERED });
  const { page } = view;
  try {
    const trigger = page.locator('button[aria-label^="Режим доступа:"]');
    await trigger.waitFor({ timeout: 10000 });
    if ((await trigger.getAttribute('aria-label')) !== 'Режим доступа: Read-Only') await pickAccess(page, 'Read-Only');
    assert.equal(await trigger.getAttribute('aria-label'), 'Режим доступа: Read-Only');

    await pickAccess(page, 'Full Access');
    const confirm = page.getByRole('dialog', { name: 'Включить Full Access?' });
    await confirm.waitFor();
    await confirm.getByRole('button', { name: 'Отмена' }).click();
    await confirm.waitFor({ state: 'detached' });
    assert.equal(await trigger.getAttribute('aria-label'), 'Режим доступа: Read-Only');
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.close();
  }
});
