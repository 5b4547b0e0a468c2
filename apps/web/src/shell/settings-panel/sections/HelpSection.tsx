// The help section: the version, the keyboard hints and the project's documentation.
import { HelpAboutContent } from '../../help-about/HelpAboutContent';
import { SectionHeader } from '../layout';

export function HelpSection() {
  return (
    <div className="quor-settings-section" data-section="help">
      <SectionHeader title="Справка" description="Версия, горячие клавиши и документация проекта." />
      <HelpAboutContent />
    </div>
  );
}
