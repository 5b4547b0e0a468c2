// The help section: the version, the keyboard hints and the project's documentation.
import { CHECKING_TEXT, useUpdateChecker } from '../../../updates/checker';
import { HelpAboutContent } from '../../help-about/HelpAboutContent';
import { SectionHeader } from '../layout';

export function HelpSection() {
  // The page's one update checker, as in the help dialog: the section's "Проверить" checks for real.
  const updates = useUpdateChecker();
  return (
    <div className="quor-settings-section" data-section="help">
      <SectionHeader title="Справка" description="Версия, горячие клавиши и документация проекта." />
      <HelpAboutContent updates={{ ...updates, checkingText: CHECKING_TEXT }} />
    </div>
  );
}
