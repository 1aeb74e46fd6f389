import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { ReportUIError } from './bridge';
import { ErrorReport, RejectionReport, ReportLimiter } from './logic/report';
import { Gate } from './screens/Shell';
import { NavProvider, SharedProvider } from './state';
import './styles.css';

const report = ReportLimiter(ReportUIError);
window.addEventListener('error', (e) => report(ErrorReport(e.message || String(e.error ?? 'error'), e.filename, e.lineno)));
window.addEventListener('unhandledrejection', (e) => report(RejectionReport(e.reason)));

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <SharedProvider>
      <NavProvider>
        <Gate />
      </NavProvider>
    </SharedProvider>
  </StrictMode>,
);
