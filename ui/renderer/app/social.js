// Social pages fed by the cloud service: the pick dialog shared by the
// collection, contest and chat pickers; notifications; the weekly ranking.

// ---- the pick dialog
// One dialog for every picker; each opening resets heading, list and form.
// A picker that lists buttons sets the list's one click handler itself.
function openPick(title) {
  $('#pkTitle').textContent = title;
  const list = $('#pkList');
  list.onclick = null;
  list.innerHTML = '<div class="muted">Laden…</div>';
  $('#pkNew').classList.add('hidden');
  $('#pkNewName').value = '';
  $('#pickModal').classList.remove('hidden');
}

function closePick() {
  $('#pickModal').classList.add('hidden');
}

$('#pickModal').addEventListener('click', (e) => {
  if (e.target === e.currentTarget || e.target.closest('[data-close]')) closePick();
});
